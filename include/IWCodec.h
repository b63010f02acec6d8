// The IW44 slice decoder: the coefficients of one plane, a slice at a time,
// from ZP-coded data.
#ifndef IWCODEC_H
#define IWCODEC_H

#include "IWMap.h"
#include "IWRefinement.h"
#include "ZPCodec.h"

class IWCodec : public IWSliceSchedule {
public:
  explicit IWCodec(IWMap &map);
  IWCodec(const IWCodec &) = delete;
  IWCodec &operator=(const IWCodec &) = delete;

  // Decodes the next slice for every block; 0 once the thresholds have run out.
  int decode_slice(ZPCodec &zp);

private:
  IWMap &map;
  // The coefficients of band 0 that the current slice leaves out, one bit each.
  unsigned band0_skip = 0;
  ZPContext coef_contexts[16];
  ZPContext bucket_contexts[10][8];
  ZPContext refine_context = 0;
  ZPContext block_context = 0;

  bool prepare_slice();
  // One band of every block; N is the band's number of buckets.
  template <int N> void decode_band(ZPCodec &zp, int band);
};

#endif
