// quillmere: decode a RIFF/RIFX .wem holding uninterleaved IMA ADPCM
// (codec id 0x2) into a 16-bit PCM WAVE file.
//
//   quillmere file.wem file.wav
//
// The input is walked chunk by chunk. "fmt " gives the geometry, and every
// "data" chunk becomes a 44-byte WAVE header followed by its decoded samples,
// interleaved by channel, little-endian. Any failure ends the run with one
// line on stderr and exit status 1 (see util.hpp); what was written stays.
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <vector>

// The vector decoders: SSE2 on x86-64 (part of its baseline, so there is no
// run-time dispatch), NEON on 64-bit Arm. Elsewhere, or with QUILLMERE_SCALAR,
// every part goes through the portable decoder.
#if !defined(QUILLMERE_SCALAR) &&                                              \
    (defined(__SSE2__) || defined(_M_X64) || defined(_M_AMD64))
#define QUILLMERE_SSE2 1
#include <emmintrin.h>
#elif !defined(QUILLMERE_SCALAR) &&                                            \
    (defined(__aarch64__) || defined(_M_ARM64)) && !defined(__ARM_BIG_ENDIAN)
#define QUILLMERE_NEON 1
#include <arm_neon.h>
#endif

#include "quillmere.hpp"
#include "util.hpp"

// The C library's per-call stream locking: where the library lets the
// caller take it over, the decoder does (the process has one thread); and
// the GNU C library's block read and write that skip the lock altogether.
#if defined(__has_include)
#if __has_include(<stdio_ext.h>)
#include <stdio_ext.h>
#if defined(FSETLOCKING_BYCALLER)
#define QUILLMERE_STREAM_LOCKING 1
#if defined(__GLIBC__)
#define QUILLMERE_UNLOCKED_BLOCKS 1
#endif
#endif
#endif
#endif

using std::ptrdiff_t;

// For the small helpers of the decoders' inner loops, which must become part
// of the loop for its values to stay in registers.
#if defined(__GNUC__)
#define QUILLMERE_INLINE inline __attribute__((always_inline))
#define QUILLMERE_LAMBDA_INLINE __attribute__((always_inline))
#define QUILLMERE_NOINLINE __attribute__((noinline))
#elif defined(_MSC_VER)
#define QUILLMERE_INLINE __forceinline
#define QUILLMERE_LAMBDA_INLINE
#define QUILLMERE_NOINLINE __declspec(noinline)
#else
#define QUILLMERE_INLINE inline
#define QUILLMERE_LAMBDA_INLINE
#define QUILLMERE_NOINLINE
#endif

// ---------------------------------------------------------------------------
// IMA ADPCM tables

static constexpr std::array<int32_t, 89> step_table = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,
    19,    21,    23,    25,    28,    31,    34,    37,    41,    45,
    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,
    337,   371,   408,   449,   494,   544,   598,   658,   724,   796,
    876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,
    5894,  6484,  7132,  7845,  8630,  9493,  10442, 11487, 12635, 13899,
    15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

static constexpr std::array<int32_t, 16> index_table = {
    -1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

// One decoding step, for code n at step index i:
//   diff = step/8 + (bit 2: step) + (bit 1: step/2) + (bit 0: step/4),
//   each term rounded down by itself, negated when bit 3 is set;
//   sample = predictor + diff, clamped to 16 bits;
//   next index = i + index_table[n], clamped to 0..88.
// The difference and the next index depend on i and n alone, so the decoder
// looks them up instead, two codes (one code byte) at a time, in tables
// derived from step_table and index_table at compile time.

static constexpr int32_t code_diff(int32_t step, uint32_t code) {
    int32_t diff = step >> 3;
    if (code & 4) diff += step;
    if (code & 2) diff += step >> 1;
    if (code & 1) diff += step >> 2;
    return (code & 8) ? -diff : diff;
}

static constexpr uint32_t next_index(uint32_t index, uint32_t code) {
    const int32_t next = static_cast<int32_t>(index) + index_table[code];
    return next < 0 ? 0u : next > 88 ? 88u : static_cast<uint32_t>(next);
}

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

// Samples that one channel's part of a block yields: two per code byte, the
// header sample taking the place of the last (padding) nibble.
int32_t samples_per_block(uint32_t bytes_per_channel) {
    return static_cast<int32_t>(2u * (bytes_per_channel - 4u));
}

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
#if defined(QUILLMERE_SSE2)
using lanes = __m128i;

// [8 bytes at a | 8 bytes at b]
static QUILLMERE_INLINE lanes load_two(const unsigned char *a,
                                       const unsigned char *b) {
    // Table entries are 8 bytes, 8-byte aligned: b may be read as a double.
    const __m128i lo = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(a));
    return _mm_castpd_si128(_mm_loadh_pd(_mm_castsi128_pd(lo),
                                         reinterpret_cast<const double *>(b)));
}
static QUILLMERE_INLINE lanes zip16_lo(lanes a, lanes b) {
    return _mm_unpacklo_epi16(a, b);
}
static QUILLMERE_INLINE lanes zip16_hi(lanes a, lanes b) {
    return _mm_unpackhi_epi16(a, b);
}
static QUILLMERE_INLINE lanes zip32_lo(lanes a, lanes b) {
    return _mm_unpacklo_epi32(a, b);
}
static QUILLMERE_INLINE lanes zip32_hi(lanes a, lanes b) {
    return _mm_unpackhi_epi32(a, b);
}
static QUILLMERE_INLINE lanes zip64_lo(lanes a, lanes b) {
    return _mm_unpacklo_epi64(a, b);
}
static QUILLMERE_INLINE lanes zip64_hi(lanes a, lanes b) {
    return _mm_unpackhi_epi64(a, b);
}
static QUILLMERE_INLINE lanes add_saturated(lanes a, lanes b) {
    return _mm_adds_epi16(a, b);
}
static QUILLMERE_INLINE lanes start_lanes(const int16_t x[8]) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(x));
}
// All eight lanes (16 bytes), lanes 0-3 (8 bytes), lanes 4-7, and lanes
// 2k and 2k + 1 (4 bytes).
static QUILLMERE_INLINE void store_lanes_0_7(uint8_t *o, lanes v) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(o), v);
}
static QUILLMERE_INLINE void store_lanes_0_3(uint8_t *o, lanes v) {
    _mm_storel_epi64(reinterpret_cast<__m128i *>(o), v);
}
static QUILLMERE_INLINE void store_lanes_4_7(uint8_t *o, lanes v) {
    double hi; // (through memcpy: o need not be aligned for a double)
    _mm_storeh_pd(&hi, _mm_castsi128_pd(v));
    memcpy(o, &hi, 8);
}
template <int pair>
static QUILLMERE_INLINE void store_pair(uint8_t *o, lanes v) {
    const int32_t x =
        _mm_cvtsi128_si32(pair == 0 ? v : _mm_shuffle_epi32(v, pair));
    memcpy(o, &x, 4);
}
template <int lane>
static QUILLMERE_INLINE void store_lane(uint8_t *o, lanes v) {
    write_16_le(static_cast<uint16_t>(_mm_extract_epi16(v, lane)), o);
}
#else
using lanes = int16x8_t;

static QUILLMERE_INLINE lanes load_two(const unsigned char *a,
                                       const unsigned char *b) {
    int16_t x[4], y[4];
    memcpy(x, a, 8);
    memcpy(y, b, 8);
    return vcombine_s16(vld1_s16(x), vld1_s16(y));
}
static QUILLMERE_INLINE lanes zip16_lo(lanes a, lanes b) {
    return vzip1q_s16(a, b);
}
static QUILLMERE_INLINE lanes zip16_hi(lanes a, lanes b) {
    return vzip2q_s16(a, b);
}
static QUILLMERE_INLINE lanes zip32_lo(lanes a, lanes b) {
    return vreinterpretq_s16_s32(
        vzip1q_s32(vreinterpretq_s32_s16(a), vreinterpretq_s32_s16(b)));
}
static QUILLMERE_INLINE lanes zip32_hi(lanes a, lanes b) {
    return vreinterpretq_s16_s32(
        vzip2q_s32(vreinterpretq_s32_s16(a), vreinterpretq_s32_s16(b)));
}
static QUILLMERE_INLINE lanes zip64_lo(lanes a, lanes b) {
    return vcombine_s16(vget_low_s16(a), vget_low_s16(b));
}
static QUILLMERE_INLINE lanes zip64_hi(lanes a, lanes b) {
    return vcombine_s16(vget_high_s16(a), vget_high_s16(b));
}
static QUILLMERE_INLINE lanes add_saturated(lanes a, lanes b) {
    return vqaddq_s16(a, b);
}
static QUILLMERE_INLINE lanes start_lanes(const int16_t x[8]) {
    return vld1q_s16(x);
}
static QUILLMERE_INLINE void store_lanes_0_7(uint8_t *o, lanes v) {
    int16_t x[8];
    vst1q_s16(x, v);
    memcpy(o, x, 16);
}
static QUILLMERE_INLINE void store_lanes_0_3(uint8_t *o, lanes v) {
    int16_t x[4];
    vst1_s16(x, vget_low_s16(v));
    memcpy(o, x, 8);
}
static QUILLMERE_INLINE void store_lanes_4_7(uint8_t *o, lanes v) {
    int16_t x[4];
    vst1_s16(x, vget_high_s16(v));
    memcpy(o, x, 8);
}
template <int pair>
static QUILLMERE_INLINE void store_pair(uint8_t *o, lanes v) {
    const int32_t x = vgetq_lane_s32(vreinterpretq_s32_s16(v), pair);
    memcpy(o, &x, 4);
}
template <int lane>
static QUILLMERE_INLINE void store_lane(uint8_t *o, lanes v) {
    write_16_le(static_cast<uint16_t>(vgetq_lane_s16(v, lane)), o);
}
#endif

// Sixteen bytes, and their zips byte by byte, two bytes by two (pairs) and
// four by four (quads).
#if defined(QUILLMERE_SSE2)
using bytes16 = __m128i;
static QUILLMERE_INLINE bytes16 load_bytes(const uint8_t *p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}
static QUILLMERE_INLINE void store_bytes(uint8_t *p, bytes16 v) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
}
static QUILLMERE_INLINE bytes16 zip_bytes_lo(bytes16 a, bytes16 b) {
    return _mm_unpacklo_epi8(a, b);
}
static QUILLMERE_INLINE bytes16 zip_bytes_hi(bytes16 a, bytes16 b) {
    return _mm_unpackhi_epi8(a, b);
}
#else
using bytes16 = uint8x16_t;
static QUILLMERE_INLINE bytes16 load_bytes(const uint8_t *p) {
    return vld1q_u8(p);
}
static QUILLMERE_INLINE void store_bytes(uint8_t *p, bytes16 v) {
    vst1q_u8(p, v);
}
static QUILLMERE_INLINE bytes16 zip_bytes_lo(bytes16 a, bytes16 b) {
    return vzip1q_u8(a, b);
}
static QUILLMERE_INLINE bytes16 zip_bytes_hi(bytes16 a, bytes16 b) {
    return vzip2q_u8(a, b);
}
#endif
static QUILLMERE_INLINE bytes16 as_bytes(lanes v) {
#if defined(QUILLMERE_SSE2)
    return v;
#else
    return vreinterpretq_u8_s16(v);
#endif
}
static QUILLMERE_INLINE lanes as_lanes(bytes16 v) {
#if defined(QUILLMERE_SSE2)
    return v;
#else
    return vreinterpretq_s16_u8(v);
#endif
}
static QUILLMERE_INLINE bytes16 zip_pairs_lo(bytes16 a, bytes16 b) {
    return as_bytes(zip16_lo(as_lanes(a), as_lanes(b)));
}
static QUILLMERE_INLINE bytes16 zip_pairs_hi(bytes16 a, bytes16 b) {
    return as_bytes(zip16_hi(as_lanes(a), as_lanes(b)));
}
static QUILLMERE_INLINE bytes16 zip_quads_lo(bytes16 a, bytes16 b) {
    return as_bytes(zip32_lo(as_lanes(a), as_lanes(b)));
}
static QUILLMERE_INLINE bytes16 zip_quads_hi(bytes16 a, bytes16 b) {
    return as_bytes(zip32_hi(as_lanes(a), as_lanes(b)));
}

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

// Decodes count blocks that lie back to back at blocks (each already
// checked), into count PCM buffers of pcm_bytes back to back at pcm.
// Returns the number of samples written.
static uint32_t decode_blocks(const uint8_t *blocks, uint32_t count,
                              bool big_endian, uint32_t channels,
                              uint32_t block_size, uint8_t *pcm,
                              uint32_t pcm_bytes) {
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

// One block read and one block write, unlocked where the library has them.
static inline size_t read_block(uint8_t *to, size_t bytes, FILE *in) {
#if defined(QUILLMERE_UNLOCKED_BLOCKS)
    return fread_unlocked(to, 1, bytes, in);
#else
    return fread(to, 1, bytes, in);
#endif
}

static inline size_t write_block(const uint8_t *from, size_t bytes, FILE *out) {
#if defined(QUILLMERE_UNLOCKED_BLOCKS)
    return fwrite_unlocked(from, 1, bytes, out);
#else
    return fwrite(from, 1, bytes, out);
#endif
}

// Whether a block's headers pass the checks that decode_ms_ima makes.
static bool block_is_sound(const uint8_t *block, uint32_t channels,
                           uint32_t bytes_per_channel) {
    bool sound = true;
    for (uint32_t c = 0; c < channels; ++c) {
        const uint8_t *part = block + size_t{c} * bytes_per_channel;
        sound &= part[2] <= 88 && part[bytes_per_channel - 1] >> 4 == 0;
    }
    return sound;
}

// Converts one "data" payload: data_size bytes at payload_offset of in, in
// blocks of block_size bytes holding one part per channel, appended to out
// as interleaved 16-bit little-endian frames.
//
// Each block is read with one fread and its PCM written with one fwrite.
// So that the vector decoders can pair one channel's parts across blocks,
// up to seven blocks after the first of a round are read ahead, each only
// while the one before it was whole and sound. A block that is cut short or
// fails a check is not decoded with them: it is carried over, and reported
// only after the blocks before it have been written, as if it had been read
// after them. The read-ahead leaves errno as it found it until then.
void decode_ms_ima(FILE *in, bool big_endian, int32_t payload_offset,
                   uint32_t data_size, uint32_t channels, uint32_t block_size,
                   FILE *out) {
    const uint32_t bytes_per_channel = block_size / channels;
    if (data_size % block_size != 0)
        fatal_message("block size doesn't go evenly into data size");
    if (block_size % channels != 0)
        fatal_message("block size doesn't divide evenly by channels");
    if (bytes_per_channel % 4 != 0)
        fatal_message("expected multiple of 4 bytes per channel");
    // A 4-byte part is a header without a single code byte.
    if (bytes_per_channel == 4)
        fatal_message("expected more than 4 bytes per channel");

    const uint32_t per_block =
        static_cast<uint32_t>(samples_per_block(bytes_per_channel));
    const uint32_t pcm_bytes = per_block * channels * 2;
    // Blocks decoded together (a round): eight where one channel is left
    // over after the groups of eight, four and two, four where two are, two
    // where four are, else one; fewer where that would hold more than
    // 256 KiB. The portable build reads in the same rounds, so that both
    // take the same path through the loop.
    uint32_t round = channels & 1 ? 8 : channels & 2 ? 4 : channels & 4 ? 2 : 1;
    while (round > 1 && uint64_t{round} * (block_size + pcm_bytes) > 256 << 10)
        round /= 2;
    // (16 bytes more: the vector decoders read their parts' code bytes 16 at
    // a time, up to 15 bytes past the last part.)
    std::vector<uint8_t> blocks(size_t{round} * block_size + 16);
    std::vector<uint8_t> pcm(size_t{round} * pcm_bytes);

    seek_or_die(in, payload_offset, QUILLMERE_HERE);
#if defined(QUILLMERE_STREAM_LOCKING)
    __fsetlocking(in, FSETLOCKING_BYCALLER);
    __fsetlocking(out, FSETLOCKING_BYCALLER);
#endif

    // A block read ahead that the next round starts with (in blocks[0]):
    // how many bytes arrived, and errno after its read.
    bool carried = false;
    size_t carried_bytes = 0;
    int carried_errno = 0;
    for (uint32_t left = data_size; left != 0;) {
        uint8_t *const first = blocks.data();
        size_t got;
        if (carried) {
            got = carried_bytes;
            errno = carried_errno;
            carried = false;
        } else {
            got = read_block(first, block_size, in);
        }
        if (got != block_size) fatal_stream(in, "fread");
        // Channel c is checked in full before channel c + 1.
        if (!block_is_sound(first, channels, bytes_per_channel))
            for (uint32_t c = 0; c < channels; ++c) {
                const uint8_t *part = first + size_t{c} * bytes_per_channel;
                if (part[2] > 88) fatal_message("bad step idx in header");
                if (part[bytes_per_channel - 1] >> 4)
                    fatal_message("nonzero padding nibble found");
            }

        uint32_t count = 1;
        const int saved_errno = errno;
        while (count < round && left / block_size > count) {
            uint8_t *const next = first + size_t{count} * block_size;
            const size_t n = read_block(next, block_size, in);
            if (n != block_size ||
                !block_is_sound(next, channels, bytes_per_channel)) {
                carried = true;
                carried_bytes = n;
                carried_errno = errno;
                break;
            }
            ++count;
        }
        errno = saved_errno;

        const uint32_t written =
            decode_blocks(first, count, big_endian, channels, block_size,
                          pcm.data(), pcm_bytes);
        if (written * 2 != count * pcm_bytes)
            fatal_message("sample count miswrite");

        for (uint32_t b = 0; b < count; ++b)
            if (write_block(pcm.data() + size_t{b} * pcm_bytes, pcm_bytes,
                            out) != pcm_bytes)
                fatal_stream(out, "fwrite");
        left -= count * block_size;
        if (carried)
            memmove(first, first + size_t{count} * block_size, carried_bytes);
    }
}

// ---------------------------------------------------------------------------
// The output header: a canonical 44-byte PCM WAVE header, little-endian,
// every size computed in advance so that it is written once, front to back.
// The sizes are 32-bit: a chunk whose samples would not fit ends the run
// before the first byte of its header. A negative sample count (fewer than 4
// bytes a channel) is written modulo 2^32, and the decoder then rejects the
// geometry.

void write_wave_header(FILE *out, uint32_t channels, uint32_t sample_rate,
                       uint32_t block_size, uint32_t data_size) {
    const uint32_t block_count = data_size / block_size;
    const uint32_t bytes_per_channel = block_size / channels;
    const int32_t per_block = samples_per_block(bytes_per_channel);
    // At most 4 bytes of samples per byte of data: well inside 64 bits.
    const int64_t pcm_bytes =
        int64_t{channels} * block_count * per_block * 2;
    if (pcm_bytes > int64_t{0xFFFFFFFF} - 36)
        fatal_message("PCM size out of range");
    // A negative size goes out modulo 2^32.
    const auto pcm_size = static_cast<uint32_t>(pcm_bytes);

    put_bytes(out, reinterpret_cast<const uint8_t *>("RIFF"), 4);
    put_32_le(pcm_size + 36, out);
    put_bytes(out, reinterpret_cast<const uint8_t *>("WAVE"), 4);
    put_bytes(out, reinterpret_cast<const uint8_t *>("fmt "), 4);
    put_32_le(16, out);
    put_16_le(1, out);
    put_16_le(static_cast<uint16_t>(channels), out);
    put_32_le(sample_rate, out);
    put_32_le(channels * sample_rate * 2, out);
    put_16_le(static_cast<uint16_t>(channels * 2), out);
    put_16_le(16, out);
    put_bytes(out, reinterpret_cast<const uint8_t *>("data"), 4);
    put_32_le(pcm_size, out);
}

// ---------------------------------------------------------------------------
// The container walk

static constexpr uint32_t id_data = 0x64617461; // "data"
static constexpr uint32_t id_fmt = 0x666d7420;  // "fmt "

// The accessors that the walk reads sizes and "fmt " fields with, one set
// for each byte order, chosen once from the container's first four bytes.
// A failed read still names the accessor itself (get_32_le, ...).
struct byte_order_accessors {
    uint32_t (*read_32)(const uint8_t *bytes);
    uint32_t (*get_32)(FILE *stream);
    uint16_t (*get_16_seek)(int32_t offset, FILE *stream);
    uint32_t (*get_32_seek)(int32_t offset, FILE *stream);
};
static constexpr byte_order_accessors riff_accessors = {
    read_32_le, get_32_le, get_16_le_seek, get_32_le_seek};
static constexpr byte_order_accessors rifx_accessors = {
    read_32_be, get_32_be, get_16_be_seek, get_32_be_seek};

int main(int argc, char **argv) {
    start_command_line(&argc, &argv);
    if (argc != 3) {
        fputs("decode Wwise RIFF/RIFX 0x2 uninterleaved MS IMA ADPCM\n",
              stderr);
        fputs("usage: quillmere file.wem file.wav\n", stderr);
        return 1;
    }

    // The output is created (or truncated) before the input's open is
    // looked at; the input's own error is the one reported. Only an output
    // that is the input's own file, by whatever name, is never opened.
    FILE *in = open_file(argv[1], "rb");
    const int in_errno = errno;
    if (in && same_file(in, argv[2]))
        fatal_message("input and output are the same file");
    FILE *out = open_file(argv[2], "wb");
    if (!in) {
        errno = in_errno;
        fatal_errno("fopen");
    }
    if (!out) fatal_errno("fopen");
    // Larger stdio buffers: fewer system calls for the block reads and
    // writes.
    static char in_buffer[stream_buffer_size];
    static char out_buffer[stream_buffer_size];
    setvbuf(in, in_buffer, _IOFBF, sizeof in_buffer);
    setvbuf(out, out_buffer, _IOFBF, sizeof out_buffer);

    uint8_t header[12];
    get_bytes_seek(0, in, header, 12);
    bool big_endian = false;
    if (memcmp(header, "RIFX", 4) == 0)
        big_endian = true;
    else if (memcmp(header, "RIFF", 4) != 0)
        fatal_message("doesn't start with RIFF or RIFX");
    const byte_order_accessors &order =
        big_endian ? rifx_accessors : riff_accessors;
    const uint32_t riff_size = order.read_32(header + 4);
    if (memcmp(header + 8, "WAVE", 4) != 0) fatal_message("not WAVE type RIFF");
    // Offsets are signed 32-bit: a container that claims 2 GiB or more
    // cannot be walked.
    if (riff_size > 0x7fffffffu - 8) fatal_message("RIFF size out of range");

    const int32_t walk_end = static_cast<int32_t>(riff_size + 8);
    int32_t chunk_offset = 12;
    int32_t channels = -1;
    int32_t block_size = -1;
    uint32_t sample_rate = 0;

    while (chunk_offset < walk_end) {
        const uint32_t chunk_id = get_32_be_seek(chunk_offset, in);
        const uint32_t chunk_size = order.get_32(in);
        const uint32_t start = static_cast<uint32_t>(chunk_offset) + 8;
        const uint32_t end = start + chunk_size;
        if (end < start || end > static_cast<uint32_t>(walk_end))
            fatal_message("chunk size out of range");

        if (chunk_id == id_data) {
            if (channels == -1 || block_size == -1)
                fatal_message("data before fmt?");
            if (channels == 0 || block_size == 0)
                fatal_message("zero channels or block size");
            write_wave_header(out, static_cast<uint32_t>(channels), sample_rate,
                              static_cast<uint32_t>(block_size), chunk_size);
            decode_ms_ima(in, big_endian, static_cast<int32_t>(start),
                          chunk_size, static_cast<uint32_t>(channels),
                          static_cast<uint32_t>(block_size), out);
        } else if (chunk_id == id_fmt) {
            if (chunk_size != 24) fatal_message("fmt chunk wrong size");
            const int32_t at = chunk_offset;
            const uint16_t codec = order.get_16_seek(at + 8, in);
            if (codec != 2) fatal_message("not codec id 0x2");
            sample_rate = order.get_32_seek(at + 12, in);
            channels = order.get_16_seek(at + 10, in);
            block_size = order.get_16_seek(at + 20, in);
        }
        chunk_offset = static_cast<int32_t>(end);
    }

    if (fclose(out) != 0) fatal_stream(nullptr, "fclose");
    if (fclose(in) != 0) fatal_stream(nullptr, "fclose");
    return 0;
}
