// ima_decode: the IMA ADPCM block decoder of the converter. Blocks that have
// passed decode_ms_ima's checks become interleaved 16-bit frames, eight
// channel parts at a time in SIMD lanes (SSE2 on x86-64, NEON on 64-bit
// Arm), or one part at a time in the portable decoder that both are tested
// against.
#include "ima_decode.hpp"
#include "ima_tables.hpp"
#include "vector_set.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include <quillmere/util.hpp>

using std::ptrdiff_t;

// ---------------------------------------------------------------------------
// IMA ADPCM tables
//
// The step's difference and the next index (ima_tables.hpp) depend on the
// step index i and the code n alone, so the decoder looks them up instead,
// two codes (one code byte) at a time, in tables derived from step_table
// and index_table at compile time.

// Entry e = (i << 8 | byte) describes one code byte decoded from step index
// i: its low nibble at i, its high nibble at the index the low one leaves.
// The 256 entries of one step index form its row.
//
//   halves[e]: the low nibble's difference split in two halves of the same
//     sign, then the high nibble's likewise. Each half fits in 16 bits, and
//     clamping after each half gives the same sample as clamping once after
//     the whole difference, so the two halves can go through 16-bit
//     saturating additions.
//   next[e]: the row of the step index left after both nibbles
//     (index << 8).
//
// A decoder holds its step index as its row, so that a code byte's entry is
// row + byte. next is kept to 2 bytes an entry: the step-index chain goes
// through it one load after another, and its rows in use then stay in the
// first-level cache.
static constexpr uint32_t byte_entries = 89 * 256;

struct byte_tables {
    int16_t halves[byte_entries][4];
    uint16_t next[byte_entries];
};

static constexpr byte_tables make_byte_tables() {
    byte_tables t{};
    for (uint32_t e = 0; e < byte_entries; ++e) {
        const uint32_t i = e >> 8, lo = e & 15, hi = e >> 4 & 15;
        const uint32_t mid = next_index(i, lo);
        const int32_t d_lo = code_diff(step_table[i], lo);
        const int32_t d_hi = code_diff(step_table[mid], hi);
        t.halves[e][0] = static_cast<int16_t>(d_lo / 2);
        t.halves[e][1] = static_cast<int16_t>(d_lo - d_lo / 2);
        t.halves[e][2] = static_cast<int16_t>(d_hi / 2);
        t.halves[e][3] = static_cast<int16_t>(d_hi - d_hi / 2);
        t.next[e] = static_cast<uint16_t>(next_index(mid, hi) << 8);
    }
    return t;
}

alignas(64) static constexpr byte_tables tables = make_byte_tables();

// A step index as its row: index << 8.
using table_row = uint32_t;

static inline table_row first_row(uint8_t step_index) {
    return uint32_t{step_index} << 8;
}

static QUILLMERE_INLINE const unsigned char *entry(table_row row,
                                                   uint8_t code) {
    return reinterpret_cast<const unsigned char *>(tables.halves[row + code]);
}

static QUILLMERE_INLINE table_row next_row(table_row row, uint8_t code) {
    return tables.next[row + code];
}

// ---------------------------------------------------------------------------
// The nibble decoders

// A channel's part of a block: the 2-byte header sample, the step index, a
// reserved byte, then the codes, low nibble first. The high nibble of the
// last byte is padding, so the part's last code is a low nibble.
//
// A decoder takes parts' code bytes and starting states (predictor, and the
// step index as its row) and stores samples 1 onwards of each part at
// out + stride, out + 2 * stride, ... (a block's frame buffer, strided by
// the frame size); frame 0 holds the header samples.

static inline int32_t clamp_add(int32_t predictor, const int16_t *halves) {
    const int32_t p = predictor + halves[0] + halves[1];
    return p < -32768 ? -32768 : p > 32767 ? 32767 : p;
}

// The portable decoder, one part at a time: the reference for the vector
// decoders below.
[[maybe_unused]] static void decode_one_part(const uint8_t *codes,
                                             uint32_t code_bytes,
                                             int32_t predictor, table_row row,
                                             uint8_t *out, ptrdiff_t stride) {
    uint8_t *o = out + stride;
    const uint8_t *last = codes + code_bytes - 1;
    for (; codes != last; ++codes, o += 2 * stride) {
        int16_t h[4];
        memcpy(h, entry(row, *codes), 8);
        predictor = clamp_add(predictor, h);
        write_16_le(static_cast<uint16_t>(predictor), o);
        predictor = clamp_add(predictor, h + 2);
        write_16_le(static_cast<uint16_t>(predictor), o + stride);
        row = next_row(row, *codes);
    }
    int16_t h[4];
    memcpy(h, entry(row, *last), 8);
    predictor = clamp_add(predictor, h);
    write_16_le(static_cast<uint16_t>(predictor), o);
}

#if defined(QUILLMERE_SSE2) || defined(QUILLMERE_NEON)
// Eight parts at once, one in each of eight 16-bit saturating lanes. For
// each code byte the eight entries of halves (four halves each) are
// transposed into four vectors: the low nibbles' first halves of all eight
// parts, their second halves, then the high nibbles' likewise. Four
// additions then give two samples of all eight parts. The eight step-index
// chains are independent and overlap in the CPU.
//
// The few vector operations, for SSE2 and for NEON alike.
#include "lanes.hpp"

// Where the eight lanes' samples go: lane l's frame 0 lies at out + gap[l],
// in frames of stride bytes.
//   frame8:  eight neighbouring channels of one block (gaps 0, 2, ... 14).
//   quad2:   four neighbouring channels of two blocks, lanes 0-3 in one
//            block's frames and lanes 4-7 in the other's (gap[4]).
//   pair4:   two neighbouring channels of four blocks (lanes 2k and
//            2k + 1 at gap[2k]).
//   single8: one channel of eight blocks.
// The _adjacent forms are for stride 4 (stereo) and 2 (mono), where a pair's
// or a single channel's frames lie back to back: the samples of
// neighbouring frames are then stored together.
enum class shape {
    frame8,
    quad2,
    pair4,
    pair4_adjacent,
    single8,
    single8_adjacent
};

// A code byte's entry in a chain's row: row + byte. The vector decoders
// hold rows in full-width registers, so that they index the tables as they
// are.
using wide_row = size_t;

static QUILLMERE_INLINE wide_row entry_index(wide_row row,
                                             const uint8_t *code) {
#if defined(QUILLMERE_SSE2) && defined(__GNUC__) && defined(__x86_64__)
    // A row's low byte is 0: the byte moved into it is the sum, in one
    // instruction where the compiler would load the byte and add it.
    asm("movb %1, %b0" : "+r"(row) : "m"(*code));
    return row;
#else
    return row | *code;
#endif
}

// The transposed entries of one code byte of eight chains (see above), the
// byte of chain l at code[l], each chain then moved on to its next row.
struct halves_of_byte {
    lanes lo_1, lo_2, hi_1, hi_2;
};

static QUILLMERE_INLINE halves_of_byte eight_entries(const uint8_t code[8],
                                                     wide_row rows[8]) {
    const wide_row e0 = entry_index(rows[0], code + 0),
                   e1 = entry_index(rows[1], code + 1),
                   e2 = entry_index(rows[2], code + 2),
                   e3 = entry_index(rows[3], code + 3),
                   e4 = entry_index(rows[4], code + 4),
                   e5 = entry_index(rows[5], code + 5),
                   e6 = entry_index(rows[6], code + 6),
                   e7 = entry_index(rows[7], code + 7);
    const auto *h = reinterpret_cast<const unsigned char *>(tables.halves);
    const lanes x0 = load_two(h + 8 * e0, h + 8 * e4);
    const lanes x1 = load_two(h + 8 * e1, h + 8 * e5);
    const lanes x2 = load_two(h + 8 * e2, h + 8 * e6);
    const lanes x3 = load_two(h + 8 * e3, h + 8 * e7);
    rows[0] = tables.next[e0], rows[1] = tables.next[e1];
    rows[2] = tables.next[e2], rows[3] = tables.next[e3];
    rows[4] = tables.next[e4], rows[5] = tables.next[e5];
    rows[6] = tables.next[e6], rows[7] = tables.next[e7];
    // Parts 0, 1 then 2, 3 (low zips) and 4, 5 then 6, 7 (high zips).
    const lanes a = zip16_lo(x0, x1), b = zip16_hi(x0, x1);
    const lanes c = zip16_lo(x2, x3), d = zip16_hi(x2, x3);
    // Parts 0-3 and 4-7: the low nibble's halves, then the high nibble's.
    const lanes lo_0_3 = zip32_lo(a, c), hi_0_3 = zip32_hi(a, c);
    const lanes lo_4_7 = zip32_lo(b, d), hi_4_7 = zip32_hi(b, d);
    return {zip64_lo(lo_0_3, lo_4_7), zip64_hi(lo_0_3, lo_4_7),
            zip64_lo(hi_0_3, hi_4_7), zip64_hi(hi_0_3, hi_4_7)};
}

// The code bytes of eight parts, sixteen at a time, gathered chain by chain
// so that the decoding loop finds byte i of every chain in t[i] (and keeps
// the chains' rows, not eight code pointers, in registers). Reads 16 bytes
// at codes[l] + at: the block buffer has room for that after its last
// part.
static QUILLMERE_INLINE void gather_codes(const uint8_t *const codes[8],
                                          uint32_t at, uint8_t t[16][8]) {
    bytes16 r[8];
    for (int l = 0; l < 8; ++l)
        r[l] = load_bytes(codes[l] + at);
    // Bytes of chains 0, 1 (2, 3; 4, 5; 6, 7) interleaved, then of 0-3
    // and 4-7, then of all eight.
    bytes16 u[8], w[8];
    for (int l = 0; l < 4; ++l) {
        u[2 * l] = zip_bytes_lo(r[2 * l], r[2 * l + 1]);
        u[2 * l + 1] = zip_bytes_hi(r[2 * l], r[2 * l + 1]);
    }
    for (int h = 0; h < 2; ++h) { // chains 0-3, 4-7
        const bytes16 *x = u + 4 * h;
        w[4 * h] = zip_pairs_lo(x[0], x[2]);     // bytes 0-3
        w[4 * h + 1] = zip_pairs_hi(x[0], x[2]); // 4-7
        w[4 * h + 2] = zip_pairs_lo(x[1], x[3]); // 8-11
        w[4 * h + 3] = zip_pairs_hi(x[1], x[3]); // 12-15
    }
    for (int q = 0; q < 4; ++q) {
        store_bytes(t[4 * q], zip_quads_lo(w[q], w[4 + q]));
        store_bytes(t[4 * q + 2], zip_quads_hi(w[q], w[4 + q]));
    }
}

template <shape s>
static QUILLMERE_INLINE void store_sample(uint8_t *o, const ptrdiff_t gap[8],
                                          lanes v) {
    if constexpr (s == shape::frame8) {
        store_lanes_0_7(o, v);
    } else if constexpr (s == shape::quad2) {
        store_lanes_0_3(o, v);
        store_lanes_4_7(o + gap[4], v);
    } else if constexpr (s == shape::pair4 || s == shape::pair4_adjacent) {
        store_pair<0>(o, v);
        store_pair<1>(o + gap[2], v);
        store_pair<2>(o + gap[4], v);
        store_pair<3>(o + gap[6], v);
    } else {
        store_lane<0>(o, v);
        store_lane<1>(o + gap[1], v);
        store_lane<2>(o + gap[2], v);
        store_lane<3>(o + gap[3], v);
        store_lane<4>(o + gap[4], v);
        store_lane<5>(o + gap[5], v);
        store_lane<6>(o + gap[6], v);
        store_lane<7>(o + gap[7], v);
    }
}

template <shape s>
static void decode_eight_parts(const uint8_t *const codes[8],
                               uint32_t code_bytes, lanes p,
                               const table_row start[8], uint8_t *out,
                               const ptrdiff_t gap[8], ptrdiff_t stride) {
    wide_row rows[8];
    for (int l = 0; l < 8; ++l)
        rows[l] = start[l];
    const uint32_t whole = code_bytes - 1; // bytes with two codes
    store_sample<s>(out, gap, p);          // frame 0: the header samples
    uint8_t *o = out + stride;
    // Code bytes, gathered 16 at a time.
    alignas(16) uint8_t t[16][8];
    // One byte, two samples of each lane.
    auto byte = [&](const uint8_t code[8],
                    uint8_t *to) QUILLMERE_LAMBDA_INLINE {
        const halves_of_byte h = eight_entries(code, rows);
        const lanes v1 = p = add_saturated(add_saturated(p, h.lo_1), h.lo_2);
        p = add_saturated(add_saturated(p, h.hi_1), h.hi_2);
        if constexpr (s == shape::pair4_adjacent) {
            // Each pair's two frames, back to back.
            const lanes b01 = zip32_lo(v1, p), b23 = zip32_hi(v1, p);
            store_lanes_0_3(to, b01);
            store_lanes_4_7(to + gap[2], b01);
            store_lanes_0_3(to + gap[4], b23);
            store_lanes_4_7(to + gap[6], b23);
        } else {
            store_sample<s>(to, gap, v1);
            store_sample<s>(to + stride, gap, p);
        }
    };
    for (uint32_t i = 0; i < whole; i += 16) {
        gather_codes(codes, i, t);
        const uint32_t n = whole - i < 16 ? whole - i : 16;
        uint32_t k = 0;
        if constexpr (s == shape::single8_adjacent) {
            // Two bytes, four samples of each block: transposed into eight
            // runs of four samples.
            for (; k + 2 <= n; k += 2, o += 8) {
                halves_of_byte h = eight_entries(t[k], rows);
                const lanes v1 = p =
                    add_saturated(add_saturated(p, h.lo_1), h.lo_2);
                const lanes v2 = p =
                    add_saturated(add_saturated(p, h.hi_1), h.hi_2);
                h = eight_entries(t[k + 1], rows);
                const lanes v3 = p =
                    add_saturated(add_saturated(p, h.lo_1), h.lo_2);
                const lanes v4 = p =
                    add_saturated(add_saturated(p, h.hi_1), h.hi_2);
                const lanes t12 = zip16_lo(v1, v2), t34 = zip16_lo(v3, v4);
                const lanes u12 = zip16_hi(v1, v2), u34 = zip16_hi(v3, v4);
                const lanes b01 = zip32_lo(t12, t34), b23 = zip32_hi(t12, t34);
                const lanes b45 = zip32_lo(u12, u34), b67 = zip32_hi(u12, u34);
                store_lanes_0_3(o, b01);
                store_lanes_4_7(o + gap[1], b01);
                store_lanes_0_3(o + gap[2], b23);
                store_lanes_4_7(o + gap[3], b23);
                store_lanes_0_3(o + gap[4], b45);
                store_lanes_4_7(o + gap[5], b45);
                store_lanes_0_3(o + gap[6], b67);
                store_lanes_4_7(o + gap[7], b67);
            }
        }
        for (; k < n; ++k, o += 2 * stride)
            byte(t[k], o);
    }
    // The last byte: its low nibble only.
    uint8_t code[8];
    for (int l = 0; l < 8; ++l)
        code[l] = codes[l][whole];
    const halves_of_byte h = eight_entries(code, rows);
    store_sample<s>(o, gap, add_saturated(add_saturated(p, h.lo_1), h.lo_2));
}

// Mono's eight blocks, in a call of its own: the decoding loop then has the
// registers to itself (the set-up of a round is no longer around it).
QUILLMERE_NOINLINE static void
decode_eight_blocks_mono(const uint8_t *const codes[8], uint32_t code_bytes,
                         lanes p, const table_row start[8], uint8_t *out,
                         const ptrdiff_t gap[8]) {
    decode_eight_parts<shape::single8_adjacent>(codes, code_bytes, p, start,
                                                out, gap, 2);
}
#endif

// A channel's starting predictor, from its header sample.
static inline int16_t header_sample(const uint8_t *part, bool big_endian) {
    return static_cast<int16_t>(big_endian ? read_16_be(part)
                                           : read_16_le(part));
}

uint32_t decode_blocks(const uint8_t *blocks, uint32_t count,
                       bool big_endian, uint32_t channels,
                       uint32_t block_size, uint8_t *pcm, uint32_t pcm_bytes) {
    const uint32_t bytes_per_channel = block_size / channels;
    const uint32_t code_bytes = bytes_per_channel - 4;
    const ptrdiff_t stride = static_cast<ptrdiff_t>(channels) * 2;
    auto part = [&](uint32_t b, uint32_t c) {
        return blocks + size_t{b} * block_size + size_t{c} * bytes_per_channel;
    };
    auto frames = [&](uint32_t b, uint32_t c) {
        return pcm + size_t{b} * pcm_bytes + 2 * size_t{c};
    };
#if defined(QUILLMERE_SSE2) || defined(QUILLMERE_NEON)
    // Groups of eight parts: eight channels of one block while eight are
    // left, then the next four channels of two blocks, the next two of
    // four blocks, and the last one of eight. Where fewer blocks are at
    // hand, a lane repeats the last block's part; it writes the same
    // samples to the same place.
    struct lane {
        uint32_t block, channel;
    };
    auto run = [&](const lane(&l)[8], auto form) {
        constexpr shape s = decltype(form)::value;
        const uint8_t *codes[8];
        table_row rows[8];
        ptrdiff_t gap[8];
        int16_t first[8];
        uint8_t *const out = frames(l[0].block, l[0].channel);
        for (int k = 0; k < 8; ++k) {
            const uint8_t *p = part(l[k].block, l[k].channel);
            codes[k] = p + 4;
            rows[k] = first_row(p[2]);
            gap[k] = frames(l[k].block, l[k].channel) - out;
            first[k] = header_sample(p, big_endian);
        }
        if constexpr (s == shape::single8_adjacent)
            decode_eight_blocks_mono(codes, code_bytes, start_lanes(first),
                                     rows, out, gap);
        else
            decode_eight_parts<s>(codes, code_bytes, start_lanes(first), rows,
                                  out, gap, stride);
    };
    const uint32_t last = count - 1;
    auto at_most_last = [&](uint32_t b) { return b < last ? b : last; };
    uint32_t c = 0;
    for (; c + 8 <= channels; c += 8)
        for (uint32_t b = 0; b < count; ++b)
            run({{b, c},
                 {b, c + 1},
                 {b, c + 2},
                 {b, c + 3},
                 {b, c + 4},
                 {b, c + 5},
                 {b, c + 6},
                 {b, c + 7}},
                std::integral_constant<shape, shape::frame8>{});
    if (channels - c >= 4) {
        for (uint32_t b = 0; b < count; b += 2) {
            const uint32_t b2 = at_most_last(b + 1);
            run({{b, c},
                 {b, c + 1},
                 {b, c + 2},
                 {b, c + 3},
                 {b2, c},
                 {b2, c + 1},
                 {b2, c + 2},
                 {b2, c + 3}},
                std::integral_constant<shape, shape::quad2>{});
        }
        c += 4;
    }
    if (channels - c >= 2) {
        for (uint32_t b = 0; b < count; b += 4) {
            lane l[8];
            for (uint32_t k = 0; k < 4; ++k) {
                l[2 * k] = {at_most_last(b + k), c};
                l[2 * k + 1] = {at_most_last(b + k), c + 1};
            }
            if (channels == 2)
                run(l, std::integral_constant<shape, shape::pair4_adjacent>{});
            else
                run(l, std::integral_constant<shape, shape::pair4>{});
        }
        c += 2;
    }
    if (channels - c == 1) {
        for (uint32_t b = 0; b < count; b += 8) {
            lane l[8];
            for (uint32_t k = 0; k < 8; ++k)
                l[k] = {at_most_last(b + k), c};
            if (channels == 1)
                run(l,
                    std::integral_constant<shape, shape::single8_adjacent>{});
            else
                run(l, std::integral_constant<shape, shape::single8>{});
        }
    }
#else
    for (uint32_t b = 0; b < count; ++b)
        for (uint32_t c = 0; c < channels; ++c) {
            const uint8_t *p = part(b, c);
            const int16_t first = header_sample(p, big_endian);
            write_16_le(static_cast<uint16_t>(first), frames(b, c));
            decode_one_part(p + 4, code_bytes, first, first_row(p[2]),
                            frames(b, c), stride);
        }
#endif
    return count * channels * 2 * code_bytes;
}
