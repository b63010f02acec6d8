// Making Yalo pages and IW44 photo files from images: the layers of a compound
// page (mask, foreground colours, background), the mask finder, and the IFF
// files that hold them.
#ifndef PAGEMAKER_H
#define PAGEMAKER_H

#include <cstddef>
#include <string>
#include <vector>

#include "GBitmap.h"
#include "GPixmap.h"
#include "GSmartPointer.h"

struct PageOptions {
  int dpi = 300;
  // Slices coded in each background or photo chunk.
  std::vector<int> slices = {74, 15, 10};
  // The foreground colours go in one chunk of this many slices; 0 takes as
  // few as keep the colours of the ink within 1.5 levels of what they are
  // (at most 120, which keeps them true).
  int fg_slices = 0;
  int bg_reduction = 3;
  int fg_reduction = 12;
  // When not 0, the whole file must fit this many bytes: the photo, or the
  // background of a compound page, gets the slices that give the smallest
  // squared error within what is left (and `slices` is not used).
  size_t target_bytes = 0;
};

// One chunk of a file we made, for the -v report.
struct ChunkNote {
  std::string id;
  size_t size;
  std::string what;
};

struct MadeFile {
  std::string kind;  // "bilevel page", "compound page", "colour photo", "gray photo"
  int width = 0;
  int height = 0;
  std::vector<unsigned char> bytes;
  std::vector<ChunkNote> chunks;
};

// A bilevel page: INFO and the mask as Sjbz.
MadeFile make_bilevel_page(const GBitmap &page, const PageOptions &opts);
// The same of packed rows (see JB2Encoder.h), which the page is coded from
// as they are.
struct JB2PackedRows;
MadeFile make_bilevel_page(const JB2PackedRows &page, const PageOptions &opts);
// An IW44 photo file: FORM:PM44 (colour, chrominance at full resolution,
// which at any size gives a smaller error in red, green and blue than half
// resolution does) or FORM:BM44 (gray, from the green channel, which a gray
// pixmap has equal to the others).
MadeFile make_photo(const GPixmap &image, bool gray, const PageOptions &opts);
// A compound page: INFO, the mask as Sjbz, the foreground colours as FG44 and
// the background as BG44 chunks. The mask must have the image's size.
MadeFile make_compound_page(const GPixmap &image, const GBitmap &mask, bool gray,
                            const PageOptions &opts);

// The slice steps for an IW44 image whose chunks (8-byte chunk headers and
// padding included) must fit `budget` bytes: the most whole slices that fit,
// or as many or one fewer whose last slice of every band takes new
// coefficients from a lower or higher threshold, at a chroma delay of 0, 3
// or 6, whichever decodes with the smallest squared error. They code the
// image's exact colours (iw_coefficients with lossy), or its nearest integer
// colours when every slice fits. Throws when not even one slice fits.
struct IWPlan {
  std::vector<int> slices;  // per chunk
  int scaled_slices = 0;
  int significance_scale = 256;
  int chroma_delay = 0;
  std::vector<std::vector<unsigned char>> chunks;
};
IWPlan fit_iw(const GPixmap &image, bool gray, bool chroma_half, size_t budget);

// The reduction a layer made at `requested` will be read at. Two reductions
// can give the same layer size on small images; we lay out the layer's cells
// at the one the decoder will pick, so that they line up with the page.
int effective_red(int requested, int width, int height);

// The ten bytes of the INFO chunk: size, version 20, dpi, gamma 2.2, no flags.
std::vector<unsigned char> info_chunk(int width, int height, int dpi);

// Layers of a compound page, at reduction red (1..12), of ceil(W/red) by
// ceil(H/red) pixels. The foreground holds, per cell, the average colour of
// the image under the mask; the background the average of the pixels away
// from the mask. Cells without such pixels are filled smoothly from their
// neighbours, which is what costs the wavelet coder the fewest bits.
GP<GPixmap> make_foreground(const GPixmap &image, const GBitmap &mask, int red,
                            std::vector<uint64_t> *ink = nullptr);
GP<GPixmap> make_background(const GPixmap &image, const GBitmap &mask, int red);

// A mask of the text and line art of an image: dark pixels that stand out
// sharply from their surroundings (local-contrast thresholding, then connected
// components kept only when they are clearly darker than all that surrounds
// them and no thicker than strokes are), trimmed to the ink proper: the pixels
// darker than halfway between the ink and the paper around it. Flat dark
// areas on flat paper (boxes behind headings, bars) are taken whole; text
// that runs into a photograph's dark parts or its rim is cut free of them.
GP<GBitmap> find_mask(const GPixmap &image, int dpi);

#endif
