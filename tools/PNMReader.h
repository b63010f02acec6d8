// Reading PBM, PGM and PPM images, plain (P1, P2, P3) and raw (P4, P5, P6).
#ifndef PNMREADER_H
#define PNMREADER_H

#include <cstddef>
#include <vector>

#include "ByteStream.h"
#include "GBitmap.h"
#include "GPixmap.h"
#include "GSmartPointer.h"

struct PNMImage {
  enum Kind { BILEVEL = 1, GRAY = 2, COLOR = 3 };
  Kind kind = BILEVEL;
  int width = 0;
  int height = 0;
  int maxval = 1;
  // A PBM image becomes a bilevel bitmap (1 is black, 2 grays); a PGM or PPM
  // image a pixmap, samples scaled to 0..255 (gray images have r = g = b).
  GP<GBitmap> bitmap;
  GP<GPixmap> pixmap;

  const char *kind_name() const;
};

// The first image of a PNM file. Rows come out bottom row first, as our raster
// types store them. Errors (not a PNM image, truncated data, sizes that do not
// fit the 16-bit fields of the format, bad samples) are GExceptions.
PNMImage read_pnm(const unsigned char *data, size_t size);
PNMImage read_pnm(ByteStream &stream);

// The whole stream, to its end.
std::vector<unsigned char> read_all(ByteStream &stream);

#endif
