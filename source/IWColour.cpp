#include "IWColour.h"

#include <cstddef>
#include <cstring>
#include <vector>

#include "IWVectors.h"

namespace {

// One pixel by the scalar rule. RGB puts red first, otherwise blue comes
// first as in a GPixel.
inline void put_pixel(int y, int cb, int cr, bool rgb, unsigned char *out) {
  const IWRgb c = iw_ycbcr_to_rgb(y, cb, cr);
  out[0] = rgb ? c.r : c.b;
  out[1] = c.g;
  out[2] = rgb ? c.b : c.r;
}

inline int rounded(int16_t v) { return iw_round_sample(v); }
inline int rounded(signed char v) { return v; }

template <class S, class C>
IW_ALWAYS_INLINE void scalar_row(const S *ys, const S *cbs, const C *crs, int w, bool rgb,
                                 unsigned char *out, int x) {
  for (; x < w; x++)
    put_pixel(rounded(ys[x]), rounded(cbs[x]), rounded(crs[x]), rgb, out + 3 * x);
}

#ifdef IW_SSE2
// Four pixels, each in the three low bytes of a 32-bit lane, to 12 bytes
// followed by 4 zero bytes: pairs of pixels are joined within each half,
// then the upper pair moves down next to the lower one.
inline __m128i pack_pixels(__m128i p) {
  const __m128i low = _mm_set1_epi64x(0xFFFFFF);
  const __m128i high = _mm_set1_epi64x(0xFFFFFF000000);
  const __m128i pairs =
      _mm_or_si128(_mm_and_si128(p, low), _mm_and_si128(_mm_srli_epi64(p, 8), high));
  const __m128i first = _mm_set_epi32(0, 0, 0xFFFF, -1);
  const __m128i second = _mm_set_epi32(0, 0xFFFFFFFF, 0xFFFF0000, 0);
  return _mm_or_si128(_mm_and_si128(pairs, first),
                      _mm_and_si128(_mm_srli_si128(pairs, 2), second));
}

// Eight samples to signed 8-bit values in 16-bit lanes: rounded from 16-bit
// samples as iw_round_sample does (a saturated (v + 32) >> 6 clamps as the
// wide sum does), or widened from samples already rounded.
inline __m128i samples8(const int16_t *p) {
  const __m128i c32 = _mm_set1_epi16(32);
  const __m128i lo = _mm_set1_epi16(-128), hi = _mm_set1_epi16(127);
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  return _mm_min_epi16(_mm_max_epi16(_mm_srai_epi16(_mm_adds_epi16(v, c32), 6), lo), hi);
}

inline __m128i samples8(const signed char *p) {
  const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
  return _mm_srai_epi16(_mm_unpacklo_epi8(v, v), 8);
}

// The rule eight pixels at a time: all its arithmetic fits 16 bits and the
// clamps are saturations. Returns how far it got.
template <class S, class C>
IW_ALWAYS_INLINE int sse2_row(const S *__restrict ys, const S *__restrict cbs,
                              const C *__restrict crs, int w, bool rgb,
                              unsigned char *__restrict out, int x) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i c128 = _mm_set1_epi16(128);
  // The last 16-byte store of a group reaches 4 bytes past the group.
  for (; x + 10 <= w; x += 8) {
    const __m128i Y = _mm_add_epi16(samples8(ys + x), c128);
    const __m128i b = samples8(cbs + x);
    const __m128i r = samples8(crs + x);
    const __m128i t = _mm_add_epi16(r, _mm_srai_epi16(r, 1));
    const __m128i bq = _mm_srai_epi16(b, 2);
    const __m128i blue = _mm_add_epi16(_mm_sub_epi16(Y, bq), _mm_add_epi16(b, b));
    const __m128i green = _mm_sub_epi16(_mm_sub_epi16(Y, bq), _mm_srai_epi16(t, 1));
    const __m128i red = _mm_add_epi16(Y, t);
    const __m128i c0 = _mm_packus_epi16(rgb ? red : blue, zero);
    const __m128i c1 = _mm_packus_epi16(green, zero);
    const __m128i c2 = _mm_packus_epi16(rgb ? blue : red, zero);
    const __m128i c01 = _mm_unpacklo_epi8(c0, c1);
    const __m128i c2z = _mm_unpacklo_epi8(c2, zero);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 3 * x),
                     pack_pixels(_mm_unpacklo_epi16(c01, c2z)));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 3 * x + 12),
                     pack_pixels(_mm_unpackhi_epi16(c01, c2z)));
  }
  return x;
}
#else
template <class S, class C>
IW_ALWAYS_INLINE int sse2_row(const S *, const S *, const C *, int, bool, unsigned char *, int x) {
  return x;
}
#endif

#ifdef IW_AVX2
IW_AVX2_TARGET inline __m256i samples16(const int16_t *p) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
  const __m256i rounded = _mm256_srai_epi16(_mm256_adds_epi16(v, _mm256_set1_epi16(32)), 6);
  return _mm256_min_epi16(_mm256_max_epi16(rounded, _mm256_set1_epi16(-128)),
                          _mm256_set1_epi16(127));
}

// Sixteen pixels at a time where the processor has 256-bit vectors: the
// arithmetic of sse2_row, then each half's eight pixels interleaved by byte
// shuffles into 24 bytes. Returns how many pixels it has done.
template <bool RGB>
IW_AVX2_TARGET int avx2_row(const int16_t *ys, const int16_t *cbs, const int16_t *crs, int w,
                            unsigned char *out) {
  const char X = -1;  // a byte of zeros
  // Bytes 0..15 and 16..23 of eight pixels, from the first and green
  // channels (bytes 0..7 and 8..15 of one source) and the third (bytes 0..7
  // of the other).
  const __m256i first_green_a = _mm256_setr_epi8(
      0, 8, X, 1, 9, X, 2, 10, X, 3, 11, X, 4, 12, X, 5, 0, 8, X, 1, 9, X, 2, 10, X, 3, 11, X, 4, 12, X, 5);
  const __m256i third_a = _mm256_setr_epi8(X, X, 0, X, X, 1, X, X, 2, X, X, 3, X, X, 4, X, X, X, 0,
                                           X, X, 1, X, X, 2, X, X, 3, X, X, 4, X);
  const __m256i first_green_b = _mm256_setr_epi8(13, X, 6, 14, X, 7, 15, X, X, X, X, X, X, X, X, X,
                                                 13, X, 6, 14, X, 7, 15, X, X, X, X, X, X, X, X, X);
  const __m256i third_b = _mm256_setr_epi8(X, 5, X, X, 6, X, X, 7, X, X, X, X, X, X, X, X, X, 5,
                                           X, X, 6, X, X, 7, X, X, X, X, X, X, X, X);
  const __m256i c128 = _mm256_set1_epi16(128), zero = _mm256_setzero_si256();
  int x = 0;
  for (; x + 16 <= w; x += 16) {
    const __m256i Y = _mm256_add_epi16(samples16(ys + x), c128);
    const __m256i b = samples16(cbs + x);
    const __m256i r = samples16(crs + x);
    const __m256i t = _mm256_add_epi16(r, _mm256_srai_epi16(r, 1));
    const __m256i bq = _mm256_srai_epi16(b, 2);
    const __m256i blue = _mm256_add_epi16(_mm256_sub_epi16(Y, bq), _mm256_add_epi16(b, b));
    const __m256i green = _mm256_sub_epi16(_mm256_sub_epi16(Y, bq), _mm256_srai_epi16(t, 1));
    const __m256i red = _mm256_add_epi16(Y, t);
    const __m256i fg = _mm256_packus_epi16(RGB ? red : blue, green);
    const __m256i th = _mm256_packus_epi16(RGB ? blue : red, zero);
    const __m256i a = _mm256_or_si256(_mm256_shuffle_epi8(fg, first_green_a),
                                      _mm256_shuffle_epi8(th, third_a));
    const __m256i c = _mm256_or_si256(_mm256_shuffle_epi8(fg, first_green_b),
                                      _mm256_shuffle_epi8(th, third_b));
    unsigned char *o = out + 3 * x;
    _mm_storeu_si128(reinterpret_cast<__m128i *>(o), _mm256_castsi256_si128(a));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(o + 16), _mm256_castsi256_si128(c));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(o + 24), _mm256_extracti128_si256(a, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(o + 40), _mm256_extracti128_si256(c, 1));
  }
  return x;
}
#endif

inline int avx2_row(const int16_t *ys, const int16_t *cbs, const int16_t *crs, int w, bool rgb,
                    unsigned char *out) {
#ifdef IW_AVX2
  if (iw_has_avx2)
    return rgb ? avx2_row<true>(ys, cbs, crs, w, out) : avx2_row<false>(ys, cbs, crs, w, out);
#else
  (void)ys, (void)cbs, (void)crs, (void)w, (void)rgb, (void)out;
#endif
  return 0;
}

template <class S, class C>
IW_ALWAYS_INLINE void colour_row(const S *__restrict ys, const S *__restrict cbs,
                                 const C *__restrict crs, int w, bool rgb,
                                 unsigned char *__restrict out, int x) {
  x = sse2_row(ys, cbs, crs, w, rgb, out, x);
  scalar_row(ys, cbs, crs, w, rgb, out, x);
}

}  // namespace

static IW_WIDE_VECTORS void iw_colour_row_cloned(const int16_t *__restrict ys, const int16_t *__restrict cbs,
                                   const int16_t *__restrict crs, int w, bool rgb,
                                   unsigned char *__restrict out) {
  colour_row(ys, cbs, crs, w, rgb, out, avx2_row(ys, cbs, crs, w, rgb, out));
}

static IW_WIDE_VECTORS void iw_colour_row_cloned(const signed char *__restrict ys,
                                   const signed char *__restrict cbs,
                                   const int16_t *__restrict crs, int w, bool rgb,
                                   unsigned char *__restrict out) {
  colour_row(ys, cbs, crs, w, rgb, out, 0);
}

static IW_WIDE_VECTORS void iw_colour_row_cloned(const signed char *__restrict ys,
                                   const signed char *__restrict cbs,
                                   const signed char *__restrict crs, int w, bool rgb,
                                   unsigned char *__restrict out) {
  colour_row(ys, cbs, crs, w, rgb, out, 0);
}

static IW_WIDE_VECTORS void iw_gray_row_cloned(const int16_t *__restrict ys, int w,
                                 unsigned char *__restrict out) {
  for (int x = 0; x < w; x++)
    out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = iw_gray_value(iw_round_sample(ys[x]));
}

// Plain code, which vectorises.
void iw_round_row(const int16_t *__restrict samples, int w, signed char *__restrict out) {
  for (int x = 0; x < w; x++)
    out[x] = (signed char)iw_round_sample(samples[x]);
}

// A row at a time into a contiguous buffer, then spread to the output's
// sample step.
void iw_round_rows(const int16_t *src, int L, int w, int h, signed char *out, int row_step,
                   int sample_step) {
  std::vector<signed char> line(size_t(w > 0 ? w : 0));
  signed char *t = line.data();
  for (int y = 0; y < h; y++) {
    iw_round_row(src + ptrdiff_t(y) * L, w, t);
    signed char *o = out + ptrdiff_t(y) * row_step;
    if (sample_step == 1) {
      std::memcpy(o, t, size_t(w));
    } else {
      for (int x = 0; x < w; x++, o += sample_step)
        *o = t[x];
    }
  }
}

int iw_colour_row_sse2(const int16_t *ys, const int16_t *cbs, const int16_t *crs, int w, bool rgb,
                       unsigned char *out) {
  return sse2_row(ys, cbs, crs, w, rgb, out, 0);
}

int iw_colour_row_sse2(const signed char *ys, const signed char *cbs, const int16_t *crs, int w,
                       bool rgb, unsigned char *out) {
  return sse2_row(ys, cbs, crs, w, rgb, out, 0);
}

int iw_colour_row_sse2(const signed char *ys, const signed char *cbs, const signed char *crs,
                       int w, bool rgb, unsigned char *out) {
  return sse2_row(ys, cbs, crs, w, rgb, out, 0);
}

int iw_colour_row_avx2(const int16_t *ys, const int16_t *cbs, const int16_t *crs, int w, bool rgb,
                       unsigned char *out) {
  return avx2_row(ys, cbs, crs, w, rgb, out);
}

// The builds above stay internal to this file: callers elsewhere reach
// them through plain functions.
void iw_colour_row(const int16_t *ys, const int16_t *cbs, const int16_t *crs, int w, bool rgb,
                   unsigned char *out) {
  iw_colour_row_cloned(ys, cbs, crs, w, rgb, out);
}
void iw_colour_row(const signed char *ys, const signed char *cbs, const int16_t *crs, int w,
                   bool rgb, unsigned char *out) {
  iw_colour_row_cloned(ys, cbs, crs, w, rgb, out);
}
void iw_colour_row(const signed char *ys, const signed char *cbs, const signed char *crs, int w,
                   bool rgb, unsigned char *out) {
  iw_colour_row_cloned(ys, cbs, crs, w, rgb, out);
}
void iw_gray_row(const int16_t *ys, int w, unsigned char *out) {
  iw_gray_row_cloned(ys, w, out);
}
