/*
 * Steps a refinement through ten bands per pass: each finish_slice call moves on one band, and
 * after the tenth all thresholds halve. Once they are all zero, pass_number becomes -1.
 */
#include "IWRefinement.h"

// Pairs of start and length: {8, 4} covers 8 to 11, and the ten together cover 0 to 63 without
// gaps.
const int iw_band_ranges[10][2] = {{0, 1},  {1, 1},  {2, 1},  {3, 1},  {4, 4},
                                   {8, 4},  {12, 4}, {16, 16}, {32, 16}, {48, 16}};

const int iw_initial_thresholds[16] = {
    1 << 16, 1 << 17, 1 << 17, 1 << 18, 1 << 18, 1 << 18, 1 << 19, 1 << 19,
    1 << 19, 1 << 20, 1 << 20, 1 << 20, 1 << 21, 1 << 20, 1 << 20, 1 << 21};

IWSliceSchedule::IWSliceSchedule() {
  const int *initial = iw_initial_thresholds;
  for (int i = 0; i < 4; i++)
    coef_threshold[i] = initial[i];
  for (int i = 4; i < 8; i++)
    coef_threshold[i] = initial[4];
  for (int i = 8; i < 12; i++)
    coef_threshold[i] = initial[5];
  for (int i = 12; i < 16; i++)
    coef_threshold[i] = initial[6];
  band_threshold[0] = 0;
  for (int i = 1; i < 10; i++)
    band_threshold[i] = initial[i + 6];
  // Runs twice, taking coef_threshold[0] from 1 << 16 to 1 << 14; the rest shrink by the same
  // factor of four.
  while (coef_threshold[0] >= 0x8000) {
    for (int i = 0; i < 16; i++)
      coef_threshold[i] >>= 1;
    for (int i = 0; i < 10; i++)
      band_threshold[i] >>= 1;
  }
}

void IWSliceSchedule::finish_slice() {
  current_band += 1;
  if (current_band < 10)
    return;
  current_band = 0;
  pass_number += 1;
  bool any = false;
  for (int i = 0; i < 16; i++) {
    coef_threshold[i] >>= 1;
    any = any || coef_threshold[i] != 0;
  }
  for (int i = 0; i < 10; i++) {
    band_threshold[i] >>= 1;
    any = any || band_threshold[i] != 0;
  }
  if (!any)
    pass_number = -1;
}
