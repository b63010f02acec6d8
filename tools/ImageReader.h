// The images pnmtoyalo reads, told apart by their first bytes: PNM and PAM
// always, PNG, TIFF and JPEG when it was built with libpng, libtiff and
// libjpeg. Each comes out as the PNM reader gives it (PNMReader.h).
#ifndef IMAGEREADER_H
#define IMAGEREADER_H

#include <cstddef>

#include "ByteStream.h"
#include "PNMReader.h"

// packed_rows: a PBM image as packed rows (see read_pnm); the other
// formats' bilevel images still come as bitmaps.
PNMImage read_image(const unsigned char *data, size_t size, bool packed_rows = false);
PNMImage read_image(ByteStream &stream, bool packed_rows = false);

// Each library's reader, where the build has it. A 1-bit gray image becomes
// a bitmap, palettes are expanded, 16-bit samples scaled to 8 bits, and
// transparent pixels laid on white (see PNMImageBuilder). Errors, the
// library's own among them, are GExceptions.
PNMImage read_png(const unsigned char *data, size_t size);
PNMImage read_tiff(const unsigned char *data, size_t size);
PNMImage read_jpeg(const unsigned char *data, size_t size);

#endif
