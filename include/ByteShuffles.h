// Whether the 128-bit byte shuffles of the pixmap units (stencil, colour
// order, the scaler's horizontal step) are built and may be taken: asked at
// run time on x86-64; in WebAssembly built with its vectors, where the
// compiler turns the same intrinsics into wasm's own. With YALO_SCALAR
// only the scalar forms are built.
#ifndef BYTESHUFFLES_H
#define BYTESHUFFLES_H

#if defined(__x86_64__) && defined(__GNUC__) && defined(__has_attribute) && !defined(YALO_SCALAR)
#if __has_attribute(target)
#define YALO_SSSE3 1
#define YALO_SSSE3_TARGET __attribute__((target("ssse3")))
#include <immintrin.h>
// Asked at start-up, perhaps before the run-time library has looked.
inline const bool yalo_has_ssse3 = (__builtin_cpu_init(), __builtin_cpu_supports("ssse3"));
#endif
#elif defined(__wasm_simd128__) && defined(__SSSE3__) && !defined(YALO_SCALAR)
#define YALO_SSSE3 1
#define YALO_SSSE3_TARGET
#include <tmmintrin.h>
inline const bool yalo_has_ssse3 = true;
#endif

#endif
