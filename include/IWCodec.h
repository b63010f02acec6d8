// The IW44 slice decoder: the coefficients of one plane, a slice at a time,
// from ZP-coded data.
#ifndef IWCODEC_H
#define IWCODEC_H

#include <vector>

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

  // The arithmetic decisions of the slices decoded on this thread while
  // trace points here, in order: what a benchmark needs to time the coder
  // alone over the same bytes. Null, the rule, costs a test a slice.
  struct Decision {
    enum Kind : uint8_t { adaptive, fixed, skip };
    Kind kind;
    uint8_t bit;               // adaptive and fixed: the value decoded
    ZPContext state;           // skip: the state it skipped by
    const ZPContext *context;  // adaptive: the context it adapted
    int runs, per, taken;      // skip: the request and the runs it took
  };
  static thread_local std::vector<Decision> *trace;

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
  // Z is the coder's local form, ZPCodec::Local or one that records.
  template <int N, class Z> void decode_band(ZPCodec &zp, int band);
  template <class Z> void decode_bands(ZPCodec &zp);
  // Bands 0 to 3, of one bucket each.
  template <class Z> void decode_bucket_band(ZPCodec &zp, int band);
};

#endif
