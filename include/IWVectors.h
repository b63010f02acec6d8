// Which vector forms the IW44 units build. Every hot loop has a scalar form,
// which defines the result; the vector forms beside it must give the same
// bits. With YALO_SCALAR only the scalar forms are built: no intrinsics, no
// second builds, no hand-written 256-bit kernels.
#ifndef IWVECTORS_H
#define IWVECTORS_H

// 128-bit integer vectors, part of the base instruction set on x86-64.
#if defined(__SSE2__) && !defined(YALO_SCALAR)
#define IW_SSE2 1
#include <emmintrin.h>
#endif

// Where the processor has 256-bit vectors, a second build of the row loops
// uses them, chosen once when the program starts.
#if defined(__x86_64__) && defined(__has_attribute) && !defined(YALO_SCALAR)
#if __has_attribute(target_clones)
#define IW_WIDE_VECTORS __attribute__((target_clones("avx2", "default")))
#endif
#endif
#ifndef IW_WIDE_VECTORS
#define IW_WIDE_VECTORS
#endif

// The hottest loops also have hand-written 256-bit forms, which need more
// than a second build of plain code gives; they are taken when the
// processor has those vectors.
#if defined(__x86_64__) && defined(__GNUC__) && defined(__has_attribute) && !defined(YALO_SCALAR)
#if __has_attribute(target)
#define IW_AVX2 1
#include <immintrin.h>
#define IW_AVX2_TARGET __attribute__((target("avx2")))
// Asked at start-up, perhaps before the run-time library has looked.
inline const bool iw_has_avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
#endif
#endif

// So that each build of a cloned caller gets its own copy of a helper.
#if defined(__GNUC__)
#define IW_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define IW_ALWAYS_INLINE inline
#endif

#endif
