// lanes: the few vector operations of the eight-lane IMA ADPCM decoder, for
// SSE2 and for NEON alike: eight 16-bit saturating lanes, their loads,
// stores and transposes. Included by ima_decode.cpp alone, after
// vector_set.hpp has chosen the instruction set (QUILLMERE_SSE2 or
// QUILLMERE_NEON).
#pragma once

#if defined(QUILLMERE_SSE2)
using lanes = __m128i;

// [8 bytes at a | 8 bytes at b]
static QUILLMERE_INLINE lanes load_two(const unsigned char *a,
                                       const unsigned char *b) {
    // Table entries are 8 bytes, 8-byte aligned: b may be read as a double.
    const __m128i lo = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(a));
    // The casts only relabel the register and change no bits, so table bytes pass through intact
    // even where they would read as an odd double. The low half keeps a's bytes and the high half
    // is replaced by b's.
    return _mm_castpd_si128(_mm_loadh_pd(_mm_castsi128_pd(lo),
                                         reinterpret_cast<const double *>(b)));
}
// Interleaves the low halves: a0 b0 a1 b1 a2 b2 a3 b3. Over eight vectors, zip16, then zip32, then
// zip64 transposes 8 by 8: the first round pairs rows 0 and 1, the second joins rows 0 to 3, the
// third gives lane 0 of all eight rows in one vector.
static QUILLMERE_INLINE lanes zip16_lo(lanes a, lanes b) {
    return _mm_unpacklo_epi16(a, b);
}
// The high halves: a4 b4 up to a7 b7.
static QUILLMERE_INLINE lanes zip16_hi(lanes a, lanes b) {
    return _mm_unpackhi_epi16(a, b);
}
// Moves two neighbouring lanes as one unit: a0 a1 b0 b1 a2 a3 b2 b3, so pairs made by zip16 stay
// together.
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
// Clamps each lane to -32768..32767 as the decoding step does: 32000 + 1000 gives 32767, where a
// plain add would wrap to -32536. An addend must itself fit 16 bits; the largest difference, at
// step 32767, is 4095 + 32767 + 16383 + 8191 = 61436 and does not fit in one lane.
static QUILLMERE_INLINE lanes add_saturated(lanes a, lanes b) {
    return _mm_adds_epi16(a, b);
}
// Lane k takes x[k]; x needs no 16-byte alignment.
static QUILLMERE_INLINE lanes start_lanes(const int16_t x[8]) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(x));
}
// All eight lanes (16 bytes), lanes 0-3 (8 bytes), lanes 4-7, and lanes
// 2k and 2k + 1 (4 bytes).
static QUILLMERE_INLINE void store_lanes_0_7(uint8_t *o, lanes v) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(o), v);
}
// Writes exactly 8 bytes, so nothing past o + 7 is touched.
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
    // As a shuffle control, pair (0 to 3) puts 32-bit element pair at the bottom, where the move
    // to an integer reads it: pair 2 brings down lanes 4 and 5. It is a template argument because
    // the shuffle needs a compile-time constant.
    const int32_t x =
        _mm_cvtsi128_si32(pair == 0 ? v : _mm_shuffle_epi32(v, pair));
    memcpy(o, &x, 4);
}
template <int lane>
static QUILLMERE_INLINE void store_lane(uint8_t *o, lanes v) {
    // The extract zero-extends the lane to an int; the cast back to 16 bits keeps its bit pattern,
    // negative samples included.
    write_16_le(static_cast<uint16_t>(_mm_extract_epi16(v, lane)), o);
}
#else
using lanes = int16x8_t;

static QUILLMERE_INLINE lanes load_two(const unsigned char *a,
                                       const unsigned char *b) {
    // Copying through arrays asks no alignment of a or b.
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
    // Viewed as 32-bit elements, each pair of lanes moves whole and keeps its inner order,
    // matching the SSE2 unpack.
    return vreinterpretq_s16_s32(
        vzip1q_s32(vreinterpretq_s32_s16(a), vreinterpretq_s32_s16(b)));
}
static QUILLMERE_INLINE lanes zip32_hi(lanes a, lanes b) {
    return vreinterpretq_s16_s32(
        vzip2q_s32(vreinterpretq_s32_s16(a), vreinterpretq_s32_s16(b)));
}
static QUILLMERE_INLINE lanes zip64_lo(lanes a, lanes b) {
    // Joining the two low halves is already the 64-bit zip.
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
    // The vector store takes an int16_t pointer, while o is a byte pointer that may be odd; the
    // local array and memcpy bridge the two.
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
// a0 b0 a1 b1 up to a7 b7; zip_bytes_hi does the same with bytes 8 to 15.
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
// Changes the type only, never the bits, so the byte zips below can reuse the lane zips on either
// instruction set.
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
// Gives a0 a1 b0 b1 a2 a3 b2 b3 and so on through byte 7 of each: a 16-bit lane is two bytes.
static QUILLMERE_INLINE bytes16 zip_pairs_lo(bytes16 a, bytes16 b) {
    return as_bytes(zip16_lo(as_lanes(a), as_lanes(b)));
}
static QUILLMERE_INLINE bytes16 zip_pairs_hi(bytes16 a, bytes16 b) {
    return as_bytes(zip16_hi(as_lanes(a), as_lanes(b)));
}
static QUILLMERE_INLINE bytes16 zip_quads_lo(bytes16 a, bytes16 b) {
    return as_bytes(zip32_lo(as_lanes(a), as_lanes(b)));
}
// Gives a8-a11, b8-b11, a12-a15, b12-b15.
static QUILLMERE_INLINE bytes16 zip_quads_hi(bytes16 a, bytes16 b) {
    return as_bytes(zip32_hi(as_lanes(a), as_lanes(b)));
}
