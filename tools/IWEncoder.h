// The IW44 encoder: the mirror of IWImage's decoder. Samples go through the
// forward wavelet transform (the exact inverse of the decoder's lifting), and
// the slice coder derives every bit the decoder reads from the true
// coefficients, so that coding with every slice gives the coefficients back.
#ifndef IWENCODER_H
#define IWENCODER_H

#include <cstdint>
#include <vector>

#include "GPixmap.h"
#include "IWImage.h"
#include "ZPEncoder.h"

struct IWEncodeOptions {
  std::vector<int> slices;  // slice steps per chunk, e.g. {74, 15, 10}; each at most 255
  int minor = 2;            // 0, 1 or 2; below 2 the header has no chroma byte
  int chroma_delay = 0;     // 0..127, minor 2 only
  bool chroma_half = true;  // minor 2 only
  bool gray = false;        // code only luminance
  // The last `scaled_slices` slice steps take a coefficient as significant
  // only from significance_scale / 256 times the threshold (256 to 512): the
  // largest new coefficients of a slice are worth the most per bit, so this
  // ends a file with part of a slice, for sizes between whole slices.
  int scaled_slices = 0;
  int significance_scale = 256;
};

// The data of each IW44 chunk (serial, slices, headers, ZP bits), ready to be
// wrapped as "BG44", "FG44", "PM44" or "BM44".
std::vector<std::vector<unsigned char>> iw_encode(const GPixmap &image, const IWEncodeOptions &opts);

// The same from planes of samples (row y at plane + y * w, 64 per unit of the
// decoder's output: Y, Cb, Cr in -128..127 times 64). Without cb and cr (or
// with opts.gray) the image is gray and y holds 127 minus the gray value.
std::vector<std::vector<unsigned char>> iw_encode_planes(int w, int h, const int16_t *y,
                                                         const int16_t *cb, const int16_t *cr,
                                                         const IWEncodeOptions &opts);

// Slice steps after which every plane has run out of thresholds.
const int iw_all_slices = 200;

// ---- the pieces, for tests and tools

// Forward transform of a w x h region of a buffer with row length L, in place:
// scales 1, 2, 4, 8, 16, rows before columns.
void iw_forward_transform(int16_t *data, int w, int h, int L);

// The coefficients of a plane of samples (row y at samples + y * w, 64 per
// unit of the decoder's output), block after block, 1024 each in the order
// of IWMap::block_scan_order. drop_finest zeroes the finest scale, which a
// plane reconstructed with `fast` never uses.
std::vector<int16_t> iw_plane_coefficients(const int16_t *samples, int w, int h,
                                           bool drop_finest = false);

// Stores coefficients (as from iw_plane_coefficients) into a map, creating
// only the buckets that hold a non-zero value.
void iw_fill_map(IWMap &map, const std::vector<int16_t> &coefficients);

// The integer Y, Cb, Cr whose decoded colour is nearest to the pixel.
void iw_rgb_to_ycbcr(const GPixel &pixel, int &y, int &cb, int &cr);

// The decoder's colour conversion of one sample triple.
GPixel iw_ycbcr_to_rgb(int y, int cb, int cr);

// Mirror of IWCodec: codes the slices of one plane. coded is the decoder's
// view of the plane, updated as the decoder will update it.
class IWSliceEncoder : public IWSliceSchedule {
public:
  IWSliceEncoder(IWMap &coded, const std::vector<int16_t> &coefficients);
  IWSliceEncoder(const IWSliceEncoder &) = delete;
  IWSliceEncoder &operator=(const IWSliceEncoder &) = delete;

  // Codes the next slice; 0 once the thresholds have run out.
  int encode_slice(ZPEncoder &zp);

  // From now on a coefficient becomes significant only from scale / 256
  // times its threshold (256, the default, is the threshold itself).
  void set_significance_scale(int scale) { significance_scale = scale; }

private:
  IWMap &map;
  const std::vector<int16_t> &coeffs;
  unsigned char coef_flags[256];
  unsigned char bucket_flags[16];
  ZPContext coef_contexts[16];
  ZPContext bucket_contexts[10][8];
  ZPContext refine_context = 0;
  ZPContext block_context = 0;
  int significance_scale = 256;

  bool prepare_slice();
  bool reaches(int value, int threshold) const {
    const int m = value < 0 ? -value : value;
    return (int64_t(m) << 8) >= int64_t(threshold) * significance_scale;
  }
  void encode_block_band(ZPEncoder &zp, int band, int block);
};

#endif
