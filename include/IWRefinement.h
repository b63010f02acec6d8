// The arithmetic of IW44 coefficients that the slice decoder and our encoder
// share: the bands, the thresholds of each slice and how they halve, and the
// values a coefficient takes when it becomes significant and when it is
// refined. The decoder's loops inline these; the encoder calls the same.
#ifndef IWREFINEMENT_H
#define IWREFINEMENT_H

#include <cstdint>

// First bucket and number of buckets of each band.
extern const int iw_band_ranges[10][2];
// Thresholds before the halving that brings them into range.
extern const int iw_initial_thresholds[16];

// The flags of a coefficient or bucket while a slice is decoded.
enum IWFlags { IW_SKIP = 1, IW_SIGNIFICANT = 2, IW_BECOMES_SIGNIFICANT = 4, IW_UNDECIDED = 8 };

// A threshold that a slice codes with; others leave their coefficients out.
inline bool iw_threshold_codes(int t) { return t > 0 && t < 0x8000; }

// The magnitude of a coefficient that becomes significant at threshold t.
inline int iw_new_magnitude(int t) { return t + (t >> 1) - (t >> 3); }

// The refinement of magnitude m at threshold t. Above 3 t its bit is coded
// with the fixed split, below with the refinement context; either way it
// says whether the true magnitude is at least the pivot, and the magnitude
// moves up or down around the pivot.
inline bool iw_refines_by_half(int m, int t) { return m > 3 * t; }
inline int iw_refine_pivot(int m, int t, bool by_half) { return by_half ? m : m + (t >> 2); }
inline int iw_refine_pivot(int m, int t) { return iw_refine_pivot(m, t, iw_refines_by_half(m, t)); }
inline int iw_refined_magnitude(int pivot, int t, int bit) {
  return bit ? pivot + (t >> 1) : pivot - t + (t >> 1);
}

// The fixed split of a sign or of a refinement above 3 t, from the ZP
// coder's interval.
inline uint32_t iw_half_split(uint32_t interval) { return 0x8000 + ((3 * interval) >> 3); }

// Where the slices of one plane stand: the band and pass of the next slice
// and the thresholds. The decoder and our encoder walk it the same way.
class IWSliceSchedule {
public:
  IWSliceSchedule();
  int get_current_band() const { return current_band; }
  int get_pass_number() const { return pass_number; }

protected:
  // Moves on a band; after band 9 starts the next pass with every threshold
  // halved, and sets the pass to -1 once all of them are 0.
  void finish_slice();

  int current_band = 0;
  int pass_number = 1;
  int band_threshold[10];
  int coef_threshold[16];
};

#endif
