// vector_set: which SIMD instruction set the decoder and the encoder use,
// and how their small helpers are inlined. SSE2 on x86-64 (part of its
// baseline, so there is no run-time dispatch), NEON on 64-bit Arm
// (little-endian); elsewhere, or with QUILLMERE_SCALAR, neither, and only
// the portable forms are built. Included by ima_decode.cpp and
// ima_encode.cpp, before lanes.hpp and search_lanes.hpp.
#pragma once

#if !defined(QUILLMERE_SCALAR) &&                                              \
    (defined(__SSE2__) || defined(_M_X64) || defined(_M_AMD64))
#define QUILLMERE_SSE2 1
#include <emmintrin.h>
#elif !defined(QUILLMERE_SCALAR) &&                                            \
    (defined(__aarch64__) || defined(_M_ARM64)) && !defined(__ARM_BIG_ENDIAN)
#define QUILLMERE_NEON 1
#include <arm_neon.h>
#endif

// For the small helpers of the inner loops, which must become part of the
// loop for its values to stay in registers.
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
