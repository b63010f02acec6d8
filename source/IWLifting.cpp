#include "IWLifting.h"

#include <vector>

#include "GException.h"

// Errors keep the unit that has always reported them.
static const char unit_file[] = "..\\source\\IWImage.cpp";

namespace {

inline int16_t s16(int v) { return int16_t(v); }

// The lifting rule, in the scalar form that defines it: the update
// c - ((9 (a + b) - d - e + 16) >> 5) of an even sample from the odd ones
// around it, and the prediction c + ((9 (a + b) - d - e + 8) >> 4) of an odd
// sample from the updated even ones (or c + ((a + b + 1) >> 1) with two
// taps, c + a with one), each wrapped to 16 bits.
inline int16_t update4(int c, int a, int b, int d, int e) {
  return s16(c - ((9 * (a + b) - d - e + 16) >> 5));
}
inline int16_t predict4(int c, int a, int b, int d, int e) {
  return s16(c + ((9 * (a + b) - d - e + 8) >> 4));
}
inline int16_t predict2(int c, int a, int b) { return s16(c + ((a + b + 1) >> 1)); }
inline int16_t predict1(int c, int a) { return s16(c + a); }

// The four-tap steps in 16-bit lanes, where the processor has 256-bit
// vectors: 9 (a + b) - d - e comes exact in 32 bits from multiply-adds of
// interleaved pairs, and half the widening that plain 32-bit code needs is
// saved. Each returns how many of the w samples it has done, a multiple of
// 16; the rest is left to the scalar loops.
#ifdef IW_AVX2
template <bool UPDATE>
IW_AVX2_TARGET inline __m256i lift16(__m256i c, __m256i a, __m256i b, __m256i d, __m256i e) {
  const __m256i nine = _mm256_set1_epi16(9), minus = _mm256_set1_epi16(-1);
  const __m256i round = _mm256_set1_epi32(UPDATE ? 16 : 8);
  __m256i lo = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), nine),
                                _mm256_madd_epi16(_mm256_unpacklo_epi16(d, e), minus));
  __m256i hi = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), nine),
                                _mm256_madd_epi16(_mm256_unpackhi_epi16(d, e), minus));
  lo = _mm256_add_epi32(lo, round);
  hi = _mm256_add_epi32(hi, round);
  if (UPDATE) {
    // At most 20480 in size: the saturating pack keeps it as it is.
    lo = _mm256_srai_epi32(lo, 5);
    hi = _mm256_srai_epi32(hi, 5);
    return _mm256_sub_epi16(c, _mm256_packs_epi32(lo, hi));
  }
  // Up to 40960 in size: its low 16 bits, sign-extended, are what the sum
  // needs, and those the pack keeps.
  lo = _mm256_srai_epi32(_mm256_slli_epi32(_mm256_srai_epi32(lo, 4), 16), 16);
  hi = _mm256_srai_epi32(_mm256_slli_epi32(_mm256_srai_epi32(hi, 4), 16), 16);
  return _mm256_add_epi16(c, _mm256_packs_epi32(lo, hi));
}

IW_AVX2_TARGET inline __m256i load16(const int16_t *p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

// c[x] from a[x], b[x], d[x] and e[x], x below w.
template <bool UPDATE>
IW_AVX2_TARGET int lift_avx2(int16_t *c, const int16_t *a, const int16_t *b, const int16_t *d,
                             const int16_t *e, int w) {
  int x = 0;
  for (; x + 16 <= w; x += 16)
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(c + x),
                        lift16<UPDATE>(load16(c + x), load16(a + x), load16(b + x),
                                       load16(d + x), load16(e + x)));
  return x;
}
#endif

// The column kernels work on whole rows of a region at once: every column is
// filtered independently, and within one step the order of the samples does
// not matter, so sweeping row by row gives the column filter's results while
// letting the compiler vectorise the unit-stride case.
template <int STEP>
void kernel_update(int16_t *__restrict c, const int16_t *a, const int16_t *b, const int16_t *d,
                   const int16_t *e, int w, int s) {
  const int step = STEP ? STEP : s;
  int x = 0;
#ifdef IW_AVX2
  if (STEP == 1 && iw_has_avx2)
    x = lift_avx2<true>(c, a, b, d, e, w);
#endif
  for (; x < w; x += step)
    c[x] = update4(c[x], a[x], b[x], d[x], e[x]);
}

template <int STEP>
void kernel_predict(int16_t *__restrict c, const int16_t *a, const int16_t *b, const int16_t *d,
                    const int16_t *e, int w, int s, int taps) {
  const int step = STEP ? STEP : s;
  int x = 0;
  if (taps == 4) {
#ifdef IW_AVX2
    if (STEP == 1 && iw_has_avx2)
      x = lift_avx2<false>(c, a, b, d, e, w);
#endif
    for (; x < w; x += step)
      c[x] = predict4(c[x], a[x], b[x], d[x], e[x]);
  } else if (taps == 2) {
    for (; x < w; x += step)
      c[x] = predict2(c[x], a[x], b[x]);
  } else {
    for (; x < w; x += step)
      c[x] = predict1(c[x], a[x]);
  }
}

// One scale of the backward transform in one sweep up the rows, so that the
// region streams through the cache once per scale instead of three times.
// Always inline, so that each build of iw_backward_scale has its own.
template <int STEP>
IW_ALWAYS_INLINE void backward_scale_t(int16_t *p, int w, int h, int L, int s,
                                       const int16_t *zero, int16_t *ev, int16_t *od) {
  const int n = (h + s - 1) / s;
  const int nw = (w + s - 1) / s;
  const ptrdiff_t rs = ptrdiff_t(L) * s;
  auto row = [p, n, rs, zero](int k) -> const int16_t * {
    return (k >= 0 && k < n) ? p + k * rs : zero;
  };
  auto finish = [&](int k) { iw_lift_line(p + k * rs, nw, s, ev, od); };
  if (n <= 1) {
    finish(0);  // one row: the column filter changes nothing
    return;
  }
  auto update = [&](int t) {
    kernel_update<STEP>(p + t * rs, row(t - 1), row(t + 1), row(t - 3), row(t + 3), w, s);
  };
  auto predict = [&](int k, int taps) {
    int16_t *c = p + k * rs;
    kernel_predict<STEP>(c, c - rs, row(k + 1), row(k - 3), row(k + 3), w, s, taps);
  };
  for (int t = 0; t < n + 6; t += 2)
    iw_sweep_step<1>(t, n, update, predict, finish);
}

}  // namespace

// The even and odd samples are first gathered into two contiguous arrays
// (the odd one with two zeros on either side), so that the interior of both
// lifting steps runs without bounds tests and vectorises.
static IW_WIDE_VECTORS void iw_lift_line_cloned(int16_t *p, int n, int s, int16_t *__restrict ev,
                                  int16_t *__restrict od_store) {
  if (n <= 1)
    return;  // a lone even sample: the update subtracts (16 >> 5) = 0
  const int ne = (n + 1) / 2, no = n / 2;
  int16_t *__restrict od = od_store + 2;
  od[-2] = od[-1] = 0;
  const ptrdiff_t s2 = 2 * ptrdiff_t(s);
  if (s == 1) {
    for (int i = 0; i < no; i++) {
      ev[i] = p[2 * i];
      od[i] = p[2 * i + 1];
    }
  } else {
    for (int i = 0; i < no; i++) {
      ev[i] = p[i * s2];
      od[i] = p[i * s2 + s];
    }
  }
  if (ne > no)
    ev[no] = p[no * s2];
  od[no] = od[no + 1] = 0;

  // Update of the even samples from the odd ones.
  int u = 0;
#ifdef IW_AVX2
  if (iw_has_avx2)
    u = lift_avx2<true>(ev, od - 1, od, od - 2, od + 1, ne);
#endif
  for (; u < ne; u++)
    ev[u] = update4(ev[u], od[u - 1], od[u], od[u - 2], od[u + 1]);

  // Prediction of the odd samples from the updated even ones: two taps for
  // the first, four inside, two or one at the end.
  od[0] = n > 2 ? predict2(od[0], ev[0], ev[1]) : predict1(od[0], ev[0]);
  int i = 1;
  const int inner = (n - 3) / 2;  // odd sample 2i + 1 has 2i + 4 < n below this
#ifdef IW_AVX2
  if (iw_has_avx2 && inner > 1)
    i += lift_avx2<false>(od + 1, ev + 1, ev + 2, ev, ev + 3, inner - 1);
#endif
  for (; i < inner; i++)
    od[i] = predict4(od[i], ev[i], ev[i + 1], ev[i - 1], ev[i + 2]);
  for (; i < no && 2 * i + 2 < n; i++)
    od[i] = predict2(od[i], ev[i], ev[i + 1]);
  if (i < no)
    od[i] = predict1(od[i], ev[i]);

  if (s == 1) {
    for (int k = 0; k < no; k++) {
      p[2 * k] = ev[k];
      p[2 * k + 1] = od[k];
    }
  } else {
    for (int k = 0; k < no; k++) {
      p[k * s2] = ev[k];
      p[k * s2 + s] = od[k];
    }
  }
  if (ne > no)
    p[no * s2] = ev[no];
}

static IW_WIDE_VECTORS void iw_backward_scale_cloned(int16_t *p, int w, int h, int L, int s,
                                       const int16_t *zero) {
  if (w < 0 || h < 0)
    G_THROW_AT("(_IWCoeff::backward_filter) Out of bounds [b<=z<=e]", unit_file, 121);
  if (w == 0 || h == 0)
    return;
  const int nw = (w + s - 1) / s;
  std::vector<int16_t> scratch(2 * size_t(nw / 2 + 5));
  int16_t *ev = scratch.data();
  int16_t *od = ev + (nw / 2 + 5);
  if (s == 1)
    backward_scale_t<1>(p, w, h, L, s, zero, ev, od);
  else
    backward_scale_t<0>(p, w, h, L, s, zero, ev, od);
}

void iw_backward_scale_gathered(int16_t *p, int w, int h, int L, int s, const int16_t *zero,
                                int16_t *grid) {
  const int gw = (w + s - 1) / s, gh = (h + s - 1) / s;
  for (int y = 0; y < gh; y++) {
    const int16_t *from = p + ptrdiff_t(y) * s * L;
    int16_t *to = grid + ptrdiff_t(y) * gw;
    for (int x = 0; x < gw; x++)
      to[x] = from[x * s];
  }
  iw_backward_scale(grid, gw, gh, gw, 1, zero);
  for (int y = 0; y < gh; y++) {
    int16_t *to = p + ptrdiff_t(y) * s * L;
    const int16_t *from = grid + ptrdiff_t(y) * gw;
    for (int x = 0; x < gw; x++)
      to[x * s] = from[x];
  }
}

static IW_WIDE_VECTORS void iw_update_row_cloned(int16_t *c, const int16_t *a, const int16_t *b,
                                   const int16_t *d, const int16_t *e, int w) {
  kernel_update<1>(c, a, b, d, e, w, 1);
}

static IW_WIDE_VECTORS void iw_predict_row_cloned(int16_t *c, const int16_t *a, const int16_t *b,
                                    const int16_t *d, const int16_t *e, int w, int taps) {
  kernel_predict<1>(c, a, b, d, e, w, 1, taps);
}

static IW_WIDE_VECTORS void iw_spread_samples_cloned(const int16_t *__restrict g, int n,
                                       int16_t *__restrict l) {
  for (int x = 0; x < n; x++) {
    l[2 * x] = g[x];
    l[2 * x + 1] = 0;
  }
}

static IW_WIDE_VECTORS void iw_repeat_samples_cloned(const int16_t *__restrict g, int n,
                                       int16_t *__restrict l) {
  for (int x = 0; x < n; x++)
    l[2 * x] = l[2 * x + 1] = g[x];
}

// The builds above stay internal to this file: callers elsewhere reach
// them through plain functions.
void iw_lift_line(int16_t *p, int n, int s, int16_t *ev, int16_t *od_store) {
  iw_lift_line_cloned(p, n, s, ev, od_store);
}
void iw_backward_scale(int16_t *p, int w, int h, int L, int s, const int16_t *zero) {
  iw_backward_scale_cloned(p, w, h, L, s, zero);
}
void iw_update_row(int16_t *c, const int16_t *a, const int16_t *b, const int16_t *d,
                   const int16_t *e, int w) {
  iw_update_row_cloned(c, a, b, d, e, w);
}
void iw_predict_row(int16_t *c, const int16_t *a, const int16_t *b, const int16_t *d,
                    const int16_t *e, int w, int taps) {
  iw_predict_row_cloned(c, a, b, d, e, w, taps);
}
void iw_spread_samples(const int16_t *g, int n, int16_t *l) {
  iw_spread_samples_cloned(g, n, l);
}
void iw_repeat_samples(const int16_t *g, int n, int16_t *l) {
  iw_repeat_samples_cloned(g, n, l);
}
