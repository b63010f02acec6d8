// Reading PBM, PGM and PPM images, plain (P1, P2, P3) and raw (P4, P5, P6),
// and PAM images (P7).
#ifndef PNMREADER_H
#define PNMREADER_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ByteStream.h"
#include "GBitmap.h"
#include "GPixmap.h"
#include "GSmartPointer.h"

struct PNMImage {
  enum Kind { BILEVEL = 1, GRAY = 2, COLOR = 3 };
  // The file format the image came from.
  enum Format { PNM, PAM, PNG, TIFF, JPEG };
  Kind kind = BILEVEL;
  Format format = PNM;
  int width = 0;
  int height = 0;
  int maxval = 1;
  // A bilevel image becomes a bitmap (1 is black, 2 grays); a gray or colour
  // image a pixmap, samples scaled to 0..255 (gray images have r = g = b).
  GP<GBitmap> bitmap;
  GP<GPixmap> pixmap;
  // A PBM image read with its rows packed (see read_pnm) has them here in
  // place of the bitmap: top row first, (width + 7) / 8 bytes each, the
  // first column in the high bit of a byte, 1 is black, as a raw PBM file
  // holds them (the bits past the last column are whatever the file has).
  std::vector<unsigned char> packed;

  // "PBM", "PGM" or "PPM" for a PNM image, as "gray PNG" for the others.
  const char *kind_name() const;
};

// The widest image our formats can carry: every size field is 16 bits wide.
const int pnm_max_side = 65535;

// Builds a PNMImage from rows of samples, whatever file they came from: each
// pixel has `stride` samples of 0..maxval, its gray or red, green and blue
// first, and its alpha (when alpha >= 0) at that index. Transparent pixels
// are laid on white, as they would show on paper: colour c of opacity a
// becomes c * a + maxval * (maxval - a), over maxval squared (c + maxval - a
// when the colours are already multiplied by their alpha). Bilevel images
// take samples as gray (0 is black); a pixel is black when it comes out
// darker than half.
class PNMImageBuilder {
public:
  PNMImageBuilder(PNMImage::Format format, PNMImage::Kind kind, int width, int height, int stride,
                  int maxval, int alpha = -1, bool premultiplied = false);
  // Row y, counted from the top, of width * stride samples.
  void row(int y, const uint16_t *samples);
  void row(int y, const unsigned char *samples);
  PNMImage image() const { return img; }

private:
  unsigned char value(const uint16_t *pixel, int c) const;
  PNMImage img;
  int stride, alpha;
  bool premultiplied;
  std::vector<unsigned char> table;
  std::vector<uint16_t> wide;
};

// The first image of a PNM or PAM file. Rows come out bottom row first, as
// our raster types store them. Errors (not a PNM image, truncated data, sizes
// that do not fit the 16-bit fields of the format, bad samples) are
// GExceptions. With packed_rows, a PBM image comes as packed rows rather
// than a bitmap: a page then costs its file's bytes, not a byte a pixel.
PNMImage read_pnm(const unsigned char *data, size_t size, bool packed_rows = false);
PNMImage read_pnm(ByteStream &stream, bool packed_rows = false);

// The whole stream, to its end. expected, when the caller knows about how
// many bytes there are (a file's size), sizes the buffer once: a page's
// megabytes are then neither copied nor cleared as the buffer grows.
std::vector<unsigned char> read_all(ByteStream &stream, size_t expected = 0);

#endif
