// ima_tables: IMA ADPCM's step and index tables and one step of its
// arithmetic, shared by the decoder (ima_decode.cpp) and the encoder
// (ima_encode.cpp), so that the encoder's search and the decoder compute
// every sample alike.
//
// One decoding step, for code n at step index i:
//   diff = step/8 + (bit 2: step) + (bit 1: step/2) + (bit 0: step/4),
//   each term rounded down by itself, negated when bit 3 is set;
//   sample = predictor + diff, clamped to 16 bits;
//   next index = i + index_table[n], clamped to 0..88.
#pragma once

#include <array>
#include <cstdint>

inline constexpr std::array<int32_t, 89> step_table = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,
    19,    21,    23,    25,    28,    31,    34,    37,    41,    45,
    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,
    337,   371,   408,   449,   494,   544,   598,   658,   724,   796,
    876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,
    5894,  6484,  7132,  7845,  8630,  9493,  10442, 11487, 12635, 13899,
    15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

inline constexpr std::array<int32_t, 16> index_table = {
    -1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

constexpr int32_t code_diff(int32_t step, uint32_t code) {
    int32_t diff = step >> 3;
    if (code & 4) diff += step;
    if (code & 2) diff += step >> 1;
    if (code & 1) diff += step >> 2;
    return (code & 8) ? -diff : diff;
}

constexpr uint32_t next_index(uint32_t index, uint32_t code) {
    const int32_t next = static_cast<int32_t>(index) + index_table[code];
    return next < 0 ? 0u : next > 88 ? 88u : static_cast<uint32_t>(next);
}
