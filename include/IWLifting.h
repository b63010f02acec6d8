// The IW44 inverse wavelet transform: the lifting rule of one line, its
// kernels over whole rows, and the schedule that runs the column filter of
// one scale down a region in a single sweep together with the row filter.
#ifndef IWLIFTING_H
#define IWLIFTING_H

#include <cstddef>
#include <cstdint>

#include "IWVectors.h"

// One backward filter run along a line: the n samples p[0], p[s], ...,
// p[(n-1)s]; outside the line samples read as 0. ev and od are scratch of
// n / 2 + 5 entries each.
void iw_lift_line(int16_t *p, int n, int s, int16_t *ev, int16_t *od);

// One scale of the backward transform on a w x h region with row length L:
// the column filter on columns 0, s, ... below w, then the row filter on
// rows 0, s, ... below h. zero is a row of at least w zeros.
void iw_backward_scale(int16_t *p, int w, int h, int L, int s, const int16_t *zero);

// The same at scale s >= 2 through a grid of its own: every s-th sample of
// every s-th row is gathered, filtered with unit steps (the same samples in
// the same order), and put back. grid holds ceil(w / s) * ceil(h / s) samples.
void iw_backward_scale_gathered(int16_t *p, int w, int h, int L, int s, const int16_t *zero,
                                int16_t *grid);

// The column filter on whole rows of w samples: the update of row c from
// the odd rows a, b (next to it) and d, e (three away), and the prediction
// of odd row c with 4 taps (a, b next to it, d, e three away), 2 (a, b) or
// 1 (a copy of a).
void iw_update_row(int16_t *c, const int16_t *a, const int16_t *b, const int16_t *d,
                   const int16_t *e, int w);
void iw_predict_row(int16_t *c, const int16_t *a, const int16_t *b, const int16_t *d,
                    const int16_t *e, int w, int taps);

// n samples, each followed by a zero; n samples, each twice.
void iw_spread_samples(const int16_t *g, int n, int16_t *l);
void iw_repeat_samples(const int16_t *g, int n, int16_t *l);

// The taps of the prediction of odd row k of n: two next to either end,
// one (a copy of the row above) for a last row with nothing below.
inline int iw_predict_taps(int k, int n) { return k + 1 >= n ? 1 : (k == 1 || k + 3 >= n) ? 2 : 4; }

// One step t (even) of the sweep of a scale of n rows, in direction D: +1
// goes up from t = 0 to t = n + 5, -1 down from the highest even row to
// t = -6. Row k of the scale moves through three stages: an even row is
// updated at step k; an odd row k is predicted at step k + 3D, when every
// even row it reads is updated and after the last update that reads it; an
// odd row is then final for the row filter at once, an even row at step
// k + 6D, after the last prediction that reads it. The results are those of
// the column filter over whole columns followed by the row filter, whichever
// the direction. update(t), predict(k, taps) and finish(k) do the work.
template <int D, class Update, class Predict, class Finish>
IW_ALWAYS_INLINE void iw_sweep_step(int t, int n, Update &&update, Predict &&predict,
                                    Finish &&finish) {
  if (t >= 0 && t < n)
    update(t);
  const int k = t - 3 * D;
  if (k >= 1 && k < n) {
    predict(k, iw_predict_taps(k, n));
    finish(k);
  }
  const int e = t - 6 * D;
  if (e >= 0 && e < n)
    finish(e);
}

#endif
