// search_lanes: the few vector operations of the encoder's search
// (ima_encode.cpp), for SSE2 and for NEON alike: eight 16-bit lanes, read
// as signed or unsigned as each operation says, and their masks (every
// bit of a lane set where a comparison holds, none where it fails).
// Included by ima_encode.cpp alone, after vector_set.hpp has chosen the
// instruction set (QUILLMERE_SSE2 or QUILLMERE_NEON).
#pragma once

#include <cstdint>

#if defined(QUILLMERE_SSE2)
using v16 = __m128i;

static QUILLMERE_INLINE v16 load_v16(const int16_t *p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}
static QUILLMERE_INLINE void store_v16(int16_t *p, v16 v) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
}
static QUILLMERE_INLINE v16 splat_v16(int16_t x) { return _mm_set1_epi16(x); }
// Lane l holds first + l.
static QUILLMERE_INLINE v16 count_v16(int16_t first) {
    return _mm_add_epi16(_mm_set1_epi16(first),
                         _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7));
}
static QUILLMERE_INLINE v16 add_v16(v16 a, v16 b) { return _mm_add_epi16(a, b); }
static QUILLMERE_INLINE v16 sub_v16(v16 a, v16 b) { return _mm_sub_epi16(a, b); }
static QUILLMERE_INLINE v16 and_v16(v16 a, v16 b) { return _mm_and_si128(a, b); }
static QUILLMERE_INLINE v16 or_v16(v16 a, v16 b) { return _mm_or_si128(a, b); }
static QUILLMERE_INLINE v16 xor_v16(v16 a, v16 b) { return _mm_xor_si128(a, b); }
// a & ~b
static QUILLMERE_INLINE v16 and_not_v16(v16 a, v16 b) {
    return _mm_andnot_si128(b, a);
}
// Signed, saturated to -32768 .. 32767.
static QUILLMERE_INLINE v16 add_saturated_v16(v16 a, v16 b) {
    return _mm_adds_epi16(a, b);
}
static QUILLMERE_INLINE v16 sub_saturated_v16(v16 a, v16 b) {
    return _mm_subs_epi16(a, b);
}
// Unsigned, a - b or 0 where b is greater.
static QUILLMERE_INLINE v16 sub_or_zero_v16(v16 a, v16 b) {
    return _mm_subs_epu16(a, b);
}
static QUILLMERE_INLINE v16 equal_v16(v16 a, v16 b) {
    return _mm_cmpeq_epi16(a, b);
}
// Signed.
static QUILLMERE_INLINE v16 greater_v16(v16 a, v16 b) {
    return _mm_cmpgt_epi16(a, b);
}
static QUILLMERE_INLINE v16 min_v16(v16 a, v16 b) { return _mm_min_epi16(a, b); }
static QUILLMERE_INLINE v16 max_v16(v16 a, v16 b) { return _mm_max_epi16(a, b); }
// Unsigned shifts.
template <int n> static QUILLMERE_INLINE v16 shift_right_v16(v16 a) {
    return _mm_srli_epi16(a, n);
}
template <int n> static QUILLMERE_INLINE v16 shift_left_v16(v16 a) {
    return _mm_slli_epi16(a, n);
}
// The eight 32-bit numbers hi << 16 | lo, lane by lane.
static QUILLMERE_INLINE void store_32(uint32_t *p, v16 lo, v16 hi) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), _mm_unpacklo_epi16(lo, hi));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 4),
                     _mm_unpackhi_epi16(lo, hi));
}
// The eight squares of the lanes, unsigned, as 32-bit numbers.
static QUILLMERE_INLINE void store_squares(uint32_t *p, v16 a) {
    store_32(p, _mm_mullo_epi16(a, a), _mm_mulhi_epu16(a, a));
}
#else
using v16 = int16x8_t;

static QUILLMERE_INLINE uint16x8_t as_u16(v16 a) {
    return vreinterpretq_u16_s16(a);
}
static QUILLMERE_INLINE v16 as_s16(uint16x8_t a) {
    return vreinterpretq_s16_u16(a);
}
static QUILLMERE_INLINE v16 load_v16(const int16_t *p) { return vld1q_s16(p); }
static QUILLMERE_INLINE void store_v16(int16_t *p, v16 v) { vst1q_s16(p, v); }
static QUILLMERE_INLINE v16 splat_v16(int16_t x) { return vdupq_n_s16(x); }
static QUILLMERE_INLINE v16 count_v16(int16_t first) {
    static const int16_t lanes[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    return vaddq_s16(vdupq_n_s16(first), vld1q_s16(lanes));
}
static QUILLMERE_INLINE v16 add_v16(v16 a, v16 b) { return vaddq_s16(a, b); }
static QUILLMERE_INLINE v16 sub_v16(v16 a, v16 b) { return vsubq_s16(a, b); }
static QUILLMERE_INLINE v16 and_v16(v16 a, v16 b) { return vandq_s16(a, b); }
static QUILLMERE_INLINE v16 or_v16(v16 a, v16 b) { return vorrq_s16(a, b); }
static QUILLMERE_INLINE v16 xor_v16(v16 a, v16 b) { return veorq_s16(a, b); }
static QUILLMERE_INLINE v16 and_not_v16(v16 a, v16 b) { return vbicq_s16(a, b); }
static QUILLMERE_INLINE v16 add_saturated_v16(v16 a, v16 b) {
    return vqaddq_s16(a, b);
}
static QUILLMERE_INLINE v16 sub_saturated_v16(v16 a, v16 b) {
    return vqsubq_s16(a, b);
}
static QUILLMERE_INLINE v16 sub_or_zero_v16(v16 a, v16 b) {
    return as_s16(vqsubq_u16(as_u16(a), as_u16(b)));
}
static QUILLMERE_INLINE v16 equal_v16(v16 a, v16 b) {
    return as_s16(vceqq_s16(a, b));
}
static QUILLMERE_INLINE v16 greater_v16(v16 a, v16 b) {
    return as_s16(vcgtq_s16(a, b));
}
static QUILLMERE_INLINE v16 min_v16(v16 a, v16 b) { return vminq_s16(a, b); }
static QUILLMERE_INLINE v16 max_v16(v16 a, v16 b) { return vmaxq_s16(a, b); }
template <int n> static QUILLMERE_INLINE v16 shift_right_v16(v16 a) {
    return as_s16(vshrq_n_u16(as_u16(a), n));
}
template <int n> static QUILLMERE_INLINE v16 shift_left_v16(v16 a) {
    return vshlq_n_s16(a, n);
}
static QUILLMERE_INLINE void store_32(uint32_t *p, v16 lo, v16 hi) {
    vst1q_u32(p, vreinterpretq_u32_u16(vzip1q_u16(as_u16(lo), as_u16(hi))));
    vst1q_u32(p + 4, vreinterpretq_u32_u16(vzip2q_u16(as_u16(lo), as_u16(hi))));
}
static QUILLMERE_INLINE void store_squares(uint32_t *p, v16 a) {
    const uint16x8_t u = as_u16(a);
    vst1q_u32(p, vmull_u16(vget_low_u16(u), vget_low_u16(u)));
    vst1q_u32(p + 4, vmull_high_u16(u, u));
}
#endif
