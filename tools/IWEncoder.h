// The IW44 encoder: the mirror of the IW44 decoder (IWCodec, IWMap). Samples go through the
// forward wavelet transform (the exact inverse of the decoder's lifting), and
// the slice coder derives every bit the decoder reads from the true
// coefficients, so that coding with every slice gives the coefficients back.
#ifndef IWENCODER_H
#define IWENCODER_H

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "GPixmap.h"
#include "IWMap.h"
#include "IWRefinement.h"
#include "ZPEncoder.h"

struct IWEncodeOptions {
  std::vector<int> slices;  // slice steps per chunk, e.g. {74, 15, 10}; each at most 255
  int minor = 2;            // 0, 1 or 2; below 2 the header has no chroma byte
  int chroma_delay = 0;     // 0..127, minor 2 only
  bool chroma_half = true;  // minor 2 only
  bool gray = false;        // code only luminance
  // The last `scaled_slices` slice steps take a coefficient as significant
  // only from significance_scale / 256 times the threshold (128 to 512).
  // Above 256 a slice takes only its largest new coefficients, which are
  // worth the most per bit, and ends a file with part of a slice. Below 256
  // it takes smaller ones too, as 1.375 times the threshold: worth it only in
  // a band's last slice (no later one refines them), and only down to 176,
  // below which that value is further from the coefficient than 0 is. A
  // value stays within reach of later refinements only between its
  // threshold and twice it, so a scale other than 256 is for the last slice
  // of each band (the last ten slice steps at most) only.
  int scaled_slices = 0;
  int significance_scale = 256;
  // The scale of bands 7 and 8 (the finest horizontal and vertical detail)
  // in those slices; 0: significance_scale.
  int fine_detail_scale = 0;
  // In those slices, a bucket the decoder does not hold yet opens only for a
  // coefficient from new_bucket_factor / 256 times its band's scale (256 to
  // 512, at most 512 in all): its bucket bit and its coefficients' zero bits
  // are paid for by what it brings, while one already open costs nothing
  // more to take a coefficient in.
  int new_bucket_factor = 256;
  // In those slices, Cb and Cr take their scales (the two above) times
  // chroma_scale / 256 (256 to 512, each at most 512). At 300 the last
  // bytes of a file go more to luminance, the channel the eye weighs most,
  // for about the same error in red, green and blue together.
  int chroma_scale = 300;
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

// The wavelet coefficients of an image's planes (as from iw_plane_coefficients,
// chroma at full resolution), computed once to try several codings of them.
struct IWCoefficients {
  int width = 0;
  int height = 0;
  bool gray = false;
  std::vector<int16_t> y, cb, cr;  // cb and cr empty for a gray image
};

// The coefficients of an image: luminance only with gray. A colour pixel
// becomes the integer Y, Cb, Cr whose decoded colour is nearest, so that
// every slice gives the image back; with lossy, its exact Y, Cb and Cr
// instead, offset for the decoder's rounding, which once quantised give a
// smaller error for fewer bits.
IWCoefficients iw_coefficients(const GPixmap &image, bool gray, bool lossy = false);

// Every step-th row of blocks of an image's coefficients, from the middle
// of the first step: an image a step-th the size, much like the whole in
// the way its bits go.
IWCoefficients iw_block_rows(const IWCoefficients &coefficients, int step);

// The chunks for coefficients of an image (opts.gray is not used: the
// coefficients say whether the image is gray).
std::vector<std::vector<unsigned char>> iw_encode_coefficients(const IWCoefficients &coefficients,
                                                              const IWEncodeOptions &opts);

class IWSliceEncoder;

// Codes the chunks of an image one after another. A copy carries on from
// the same point on its own, so that several endings of a file can be tried
// without coding its beginning again. The coefficients must outlive the
// encoder and its copies.
class IWChunkEncoder {
public:
  // opts.slices, opts.scaled_slices and the scales are not used here.
  // opts.chroma_scale is kept for the scaled slices of next_chunk.
  IWChunkEncoder(const IWCoefficients &coefficients, const IWEncodeOptions &opts);
  IWChunkEncoder(const IWChunkEncoder &from);
  // Takes over from's state without copying its maps; from is used up.
  IWChunkEncoder(IWChunkEncoder &&from);
  // From's state on every step-th of its rows of blocks alone, from the
  // middle of the first step (as iw_block_rows): coding on from there takes
  // about a step-th of the time and the bytes, and counts a step-th of what
  // count_significant counts, for a guess at what from's coding would take.
  // shape has the sample's size (its planes are not used: from's are), and
  // must outlive the encoder as from's coefficients must.
  IWChunkEncoder(const IWChunkEncoder &from, const IWCoefficients &shape, int step);
  IWChunkEncoder &operator=(const IWChunkEncoder &) = delete;
  ~IWChunkEncoder();

  // The data of the next chunk, of n slice steps (0..255). From slice step
  // scaled_from on (counted from the first chunk), new coefficients take the
  // scales of IWEncodeOptions (fine 0: the same as scale; new_bucket is
  // new_bucket_factor), those of chroma times chroma_scale / 256.
  // With steps, the coder before the chunk's last step, where that is a
  // scaled step but not the first, is kept there with what
  // count_significant had counted (which must have been called), for
  // recode.
  struct Resume;
  struct Step {
    std::shared_ptr<const IWChunkEncoder> state;
    std::shared_ptr<const Resume> resume;
    int end = 0;
    std::vector<uint32_t> counts;
    std::vector<double> gains;
  };
  std::vector<unsigned char> next_chunk(int n, int scaled_from = 1 << 30, int scale = 256,
                                        int fine = 0, int new_bucket = 256,
                                        std::vector<Step> *steps = nullptr);
  // The chunk from's coding would have been, had its scaled steps from
  // from on taken these scales; counts and gains as count_significant
  // would give them, error the error_change after. Where no coefficient
  // the steps before from made significant falls below scale, that is the
  // chunk of this scale from the first scaled step.
  static std::vector<unsigned char> recode(const Step &from, int scale, int fine, int new_bucket,
                                           std::vector<uint32_t> *counts,
                                           std::vector<double> *gains, double *error);
  int get_slices_done() const { return done; }
  // next_chunk(n), unless what is written of it passes limit bytes first:
  // then nothing, and the encoder is used up. sizes gets the bytes written
  // after each step, at most what a chunk ending there takes.
  std::vector<unsigned char> chunk_within(int n, size_t limit, std::vector<size_t> &sizes);

  // A coding of the chunks of opts.slices stopped after `at` slice steps,
  // where its scaled steps are to start: finished at several scales, it
  // codes the steps before only once. The coefficients must outlive it.
  struct Partial {
    std::vector<std::vector<unsigned char>> chunks;
    std::vector<int> slices, rest;
    int end = 0;
    std::shared_ptr<const IWChunkEncoder> state;
    std::shared_ptr<const Resume> resume;
  };
  static Partial start(const IWCoefficients &coefficients, const IWEncodeOptions &opts, int at);
  // The same from one stopped no later in the same chunk (of any length
  // that holds both), after the same chunks, opts otherwise as from's: only
  // the steps between are coded. Else from the start.
  static Partial start(const Partial &from, const IWEncodeOptions &opts, int at);
  // The chunks iw_encode_coefficients gives for from's options with its
  // scaled steps from from's on at these scales.
  static std::vector<std::vector<unsigned char>> finish(const Partial &from, int scale, int fine,
                                                        int new_bucket);

  // Codes up to n more slice steps as one chunk would and returns how many
  // bytes of it have been settled after each of them (up to a hundred or
  // so less than a chunk ending there takes), stopping after the first that
  // exceeds limit. With curve, also points along the way, each a number of
  // bytes settled (exact, unlike the sizes) and the error_change when they
  // were: one every 64 bytes or so, in order; with errors, the error_change
  // after each slice step.
  // The encoder is used up: only its destruction may follow.
  std::vector<size_t> slice_sizes(int n, size_t limit,
                                  std::vector<std::pair<size_t, double>> *curve = nullptr,
                                  std::vector<double> *errors = nullptr);

  // Each plane's slices coded on their own, from the first slice step on
  // a fresh encoder: the bits each plane has taken after each of its
  // slices and its share of error_change then. Coding them one after
  // another in a chunk takes about as many bits, whatever the chroma
  // delay, so that these tell how every delay would do. Luminance goes on
  // until, at most_delay, the planes would exceed limit bytes; chroma
  // until they would with no delay. Gray has one plane (cb and cr stay
  // empty). The encoder is used up.
  struct PlaneRun {
    std::vector<uint64_t> bits;
    std::vector<double> errors;
  };
  void plane_runs(size_t limit, int most_delay, PlaneRun &y, PlaneRun &cb, PlaneRun &cr);

  // A copy of the encoder after some slice step and the data of a chunk
  // of the slice steps from here to there.
  // The coder there too, to code on from there (extend).
  struct Kept {
    int slices = 0;
    std::vector<unsigned char> chunk;
    std::unique_ptr<IWChunkEncoder> state;
    std::shared_ptr<Resume> resume;
  };
  // What a chunk of from's steps and a few more would be, ending after
  // `slices` slice steps (more than from's). Given as an rvalue, from's
  // coder is taken over instead of copied, and from is left without state
  // and resume: on a large image a copy faults in tens of milliseconds of
  // fresh pages.
  static Kept extend(const Kept &from, int slices);
  static Kept extend(Kept &&from, int slices);
  // Codes up to n more slice steps as one chunk would, stopping after the
  // first whose chunk would exceed limit bytes, and returns the bytes a
  // chunk ending after each would take (within a byte or two). After each
  // step that ends at keep_from to keep_to slice steps (counted from the
  // first chunk), kept gets what a chunk ending there would be, so that
  // trying endings from there needs no second coding of these steps.
  // With keep_last instead, kept holds the last keep_last steps (as far
  // back as the run keeps copies: from where the bytes of the last ten
  // steps, three times over, would reach limit). The encoder is used up.
  std::vector<size_t> run_keeping(int n, size_t limit, int keep_from, int keep_to,
                                  std::vector<Kept> &kept, int keep_last = 0);

  // How much the coded slices have lowered the squared error of the decoded
  // image, in red, green and blue together for colour, estimated from the
  // coefficients (see IWSliceEncoder::get_error_change).
  double error_change() const;

  // Has the next next_chunk tell how many coefficients its scaled slices
  // would make significant at every scale s from its own to 512, bands 7
  // and 8 at min(512, s * fine / 256) and new buckets as new_bucket says:
  // at becomes 385 counts, one for each s from 128 (those below its scale
  // take its count). Two scales of the same count code the same. With
  // gains, for a gray image, also how much those coefficients change
  // error_change at each.
  void count_significant(std::vector<uint32_t> *at, int fine, int new_bucket,
                         std::vector<double> *gains = nullptr);

private:
  const IWCoefficients &coefs;
  int minor, delay;
  bool half, gray;
  int chroma_scale;
  // Chroma coefficients without their finest scale, shared by the copies.
  std::shared_ptr<const std::vector<int16_t>> cbhalf, crhalf;
  std::unique_ptr<IWMap> ymap, cbmap, crmap;
  std::unique_ptr<IWSliceEncoder> yenc, cbenc, crenc;
  int done = 0;
  int serial = 0;
  std::vector<uint32_t> *counts = nullptr;
  std::vector<double> *gains = nullptr;

  // Appends the header of the next chunk, of n slice steps, to out.
  void begin_chunk(std::vector<unsigned char> &out, int n);
  // p with enc and resume after coding on to step at, where p stops.
  static Partial stopped_at(Partial p, std::shared_ptr<IWChunkEncoder> enc,
                            std::shared_ptr<Resume> resume, int at);
  // Codes one slice step; 0 once every plane has run out of thresholds.
  int next_step(ZPEncoder &zp);
  // next_chunk's slice steps up to step target; written is what zp has
  // written, for a step kept.
  void code_steps(ZPEncoder &zp, const std::vector<unsigned char> &written, int target,
                  int scaled_from, int scale, int fine, int new_bucket, std::vector<Step> *steps);
  // The scales (and the tally) of the steps from here on.
  void set_scales(int scale, int fine, int new_bucket);
  // Ends the tally of a chunk: each count summed from the largest scale down.
  void end_tally();
  // What run_keeping keeps after a step: written is what zp has written.
  // With take, the state kept is this one's, which is then used up: a
  // copy of a large map faults in fresh pages, tens of milliseconds.
  Kept keep(const ZPEncoder &zp, const std::vector<unsigned char> &written, int first,
            bool take = false);
  static Kept extend_from(const Kept &from, int slices, bool take);
  int counts_fine = 256, counts_new = 256;
};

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

// Mirror of IWCodec: codes the slices of one plane. coded is the decoder's
// view of the plane, updated as the decoder will update it.
class IWSliceEncoder : public IWSliceSchedule {
public:
  IWSliceEncoder(IWMap &coded, const std::vector<int16_t> &coefficients);
  // Carries on from where another stands; coded must hold what its map does.
  IWSliceEncoder(IWMap &coded, const IWSliceEncoder &from);
  // The same on every step-th of from's rows of blocks alone, from the
  // middle of the first step: coded holds those rows, one after another.
  IWSliceEncoder(IWMap &coded, const IWSliceEncoder &from, int step);
  IWSliceEncoder(const IWSliceEncoder &) = delete;
  IWSliceEncoder &operator=(const IWSliceEncoder &) = delete;

  // Codes the next slice; 0 once the thresholds have run out.
  int encode_slice(ZPEncoder &zp);

  // The change in the squared error of the plane's samples (in units of a
  // 64th of a level) since the first slice: each coefficient's change
  // weighed by the energy of its wavelet. Rounding and clamping the samples
  // are left out, which changes every coding of an image alike.
  double get_error_change() const { return error_change; }

  // While at is set, each coefficient made significant adds one to
  // at[s - 128] for the largest scale s at which it would still be (fine
  // and new_bucket as for IWChunkEncoder::count_significant; the plane's
  // scales are plane / 256 times those, 256 to 512). With gains, also adds
  // each one's error_change there.
  void set_tally(std::vector<uint32_t> *at, int fine, int new_bucket, int plane = 256,
                 std::vector<double> *gains = nullptr) {
    tally = at;
    tally_gains = gains;
    tally_fine = fine;
    tally_new = new_bucket;
    tally_plane = plane;
  }

  // From now on a coefficient becomes significant only from scale / 256
  // times its threshold (256, the default, is the threshold itself), in
  // bands 7 and 8 from fine / 256 times it; in a bucket not yet open, from
  // new_bucket / 256 times that (at most 512).
  void set_significance_scale(int scale, int fine, int new_bucket) {
    significance_scale = scale;
    fine_detail_scale = fine;
    new_bucket_factor = new_bucket;
  }

private:
  IWMap &map;
  const std::vector<int16_t> &coeffs;
  // The largest magnitude in each bucket of coeffs.
  std::shared_ptr<const std::vector<int16_t>> bucket_max;
  unsigned char coef_flags[256];
  unsigned char bucket_flags[16];
  ZPContext coef_contexts[16];
  ZPContext bucket_contexts[10][8];
  ZPContext refine_context = 0;
  ZPContext block_context = 0;
  int significance_scale = 256;
  int fine_detail_scale = 256;
  int new_bucket_factor = 256;
  double error_change = 0;
  // The scales of the band being coded, in open buckets and in new ones.
  int cur_scale = 256;
  int open_scale = 256;
  std::vector<uint32_t> *tally = nullptr;
  std::vector<double> *tally_gains = nullptr;
  int tally_fine = 256, tally_new = 256, tally_plane = 256;
  // Row r of the map's blocks is row rows_first + r * rows_step of the
  // coefficients' (rows_columns blocks each).
  int rows_step = 1, rows_first = 0, rows_columns = 0;

  bool prepare_slice();
  bool reaches(int value, int threshold) const { return reaches(value, threshold, cur_scale); }
  static bool reaches(int value, int threshold, int scale) {
    const int m = value < 0 ? -value : value;
    return (int64_t(m) << 8) >= int64_t(threshold) * scale;
  }
  void encode_block_band(ZPEncoder &zp, int band, int block);
};

#endif
