// TIFF images through libtiff, read from memory. libtiff reports errors
// through a handler and a failing return: no jump to guard against.
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "GException.h"
#include "ImageReader.h"

static const char unit_file[] = "..\\tools\\TIFFReader.cpp";

namespace {

// The first error libtiff reported while a file is read, and the handlers
// that catch it, in place for as long as the file is open.
char first_error[512];

void on_error(const char *module, const char *format, va_list args) {
  if (first_error[0])
    return;
  char text[400];
  std::vsnprintf(text, sizeof text, format, args);
  if (module && *module)
    std::snprintf(first_error, sizeof first_error, "%s: %s", module, text);
  else
    std::snprintf(first_error, sizeof first_error, "%s", text);
}

struct Handlers {
  TIFFErrorHandler error, warning;
  Handlers() : error(TIFFSetErrorHandler(on_error)), warning(TIFFSetWarningHandler(nullptr)) {
    first_error[0] = 0;
  }
  ~Handlers() {
    TIFFSetErrorHandler(error);
    TIFFSetWarningHandler(warning);
  }
};

[[noreturn]] void fail(int line, const char *what) {
  if (first_error[0])
    g_throw_format(unit_file, line, "(TIFFReader) %s (%s)", what, first_error);
  g_throw_format(unit_file, line, "(TIFFReader) %s", what);
}

// The file in memory, as libtiff's client procedures see it.
struct Memory {
  const unsigned char *data;
  toff_t size, pos;
};

tmsize_t read_proc(thandle_t h, void *buffer, tmsize_t n) {
  Memory *m = static_cast<Memory *>(h);
  if (n < 0)
    return -1;
  const toff_t k = m->pos < m->size ? std::min<toff_t>(toff_t(n), m->size - m->pos) : 0;
  std::memcpy(buffer, m->data + m->pos, size_t(k));
  m->pos += k;
  return tmsize_t(k);
}

tmsize_t write_proc(thandle_t, void *, tmsize_t) { return -1; }

toff_t seek_proc(thandle_t h, toff_t offset, int whence) {
  Memory *m = static_cast<Memory *>(h);
  toff_t base = whence == SEEK_CUR ? m->pos : whence == SEEK_END ? m->size : 0;
  // Offsets are unsigned: one that would go before the start wraps, and is
  // refused like one past every sane end.
  if (offset > ~toff_t(0) - base)
    return toff_t(-1);
  m->pos = base + offset;
  return m->pos;
}

int close_proc(thandle_t) { return 0; }

toff_t size_proc(thandle_t h) { return static_cast<Memory *>(h)->size; }

int map_proc(thandle_t h, void **base, toff_t *size) {
  Memory *m = static_cast<Memory *>(h);
  *base = const_cast<unsigned char *>(m->data);
  *size = m->size;
  return 1;
}

void unmap_proc(thandle_t, void *, toff_t) {}

struct File {
  TIFF *tif;
  ~File() {
    if (tif)
      TIFFClose(tif);
  }
};

// Samples of a row of bits, 2 or 4 bit wide samples, bytes or 16-bit words
// as whole numbers, and gray counted from black.
void unpack(const unsigned char *row, size_t n, int bits, uint16_t *out) {
  if (bits == 16) {
    std::memcpy(out, row, n * 2);
    return;
  }
  if (bits == 8) {
    for (size_t k = 0; k < n; k++)
      out[k] = row[k];
    return;
  }
  const int per_byte = 8 / bits, mask = (1 << bits) - 1;
  for (size_t k = 0; k < n; k++) {
    const int shift = 8 - bits * (int(k % size_t(per_byte)) + 1);
    out[k] = uint16_t((row[k / size_t(per_byte)] >> shift) & mask);
  }
}

}  // namespace

PNMImage read_tiff(const unsigned char *data, size_t size) {
  Handlers handlers;
  Memory memory{data, toff_t(size), 0};
  File file{TIFFClientOpen("TIFF image", "r", &memory, read_proc, write_proc, seek_proc, close_proc, size_proc,
                           map_proc, unmap_proc)};
  TIFF *tif = file.tif;
  if (!tif)
    fail(__LINE__, "Cannot read the TIFF image");

  uint32_t width = 0, height = 0;
  uint16_t bits = 1, spp = 1, photometric = 0, planar = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT;
  uint16_t orientation = ORIENTATION_TOPLEFT, extras = 0;
  uint16_t *extra_types = nullptr;
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height))
    fail(__LINE__, "The TIFF image has no size");
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric))
    fail(__LINE__, "The TIFF image does not say how its samples are coloured");
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
  TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extras, &extra_types);
  if (width == 0 || height == 0)
    G_THROW_AT("(TIFFReader) Image size is zero", unit_file, __LINE__);
  if (width > uint32_t(pnm_max_side) || height > uint32_t(pnm_max_side))
    g_throw_format(unit_file, __LINE__, "(TIFFReader) Image is too large (%lux%lu): at most %d pixels each way",
                   (unsigned long)width, (unsigned long)height, pnm_max_side);
  const int w = int(width), h = int(height);
  // What went wrong while reading the header and did not stop it is no
  // reason to name later.
  first_error[0] = 0;

  // Only the first extra sample can be alpha; any other is dropped.
  const bool has_alpha = extras > 0 && extra_types &&
                         (extra_types[0] == EXTRASAMPLE_ASSOCALPHA || extra_types[0] == EXTRASAMPLE_UNASSALPHA);
  const bool premultiplied = has_alpha && extra_types[0] == EXTRASAMPLE_ASSOCALPHA;
  const int colours = spp - extras;
  const bool gray = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
  const bool plain = !TIFFIsTiled(tif) && planar == PLANARCONFIG_CONTIG && format == SAMPLEFORMAT_UINT &&
                     orientation == ORIENTATION_TOPLEFT && extras <= 1 &&
                     ((gray && colours == 1 && (bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16)) ||
                      (photometric == PHOTOMETRIC_RGB && colours == 3 && (bits == 8 || bits == 16)) ||
                      (photometric == PHOTOMETRIC_PALETTE && spp == 1 && extras == 0 && bits <= 8 && 8 % bits == 0));

  if (!plain) {
    // Everything else (tiles, planes, YCbCr, CMYK, other orientations...)
    // as libtiff renders it: 8-bit colours multiplied by their alpha.
    char why[1024] = "";
    if (!TIFFRGBAImageOK(tif, why))
      g_throw_format(unit_file, __LINE__, "(TIFFReader) Unsupported TIFF image (%s)", why);
    std::vector<uint32_t> raster(size_t(w) * size_t(h));
    if (!TIFFReadRGBAImageOriented(tif, width, height, raster.data(), ORIENTATION_TOPLEFT, 1))
      fail(__LINE__, "Corrupted TIFF image");
    PNMImageBuilder out(PNMImage::TIFF, gray ? PNMImage::GRAY : PNMImage::COLOR, w, h, 4, 255, 3, true);
    std::vector<uint16_t> row(size_t(w) * 4);
    for (int y = 0; y < h; y++) {
      const uint32_t *src = raster.data() + size_t(y) * size_t(w);
      for (int x = 0; x < w; x++) {
        row[4 * size_t(x)] = uint16_t(TIFFGetR(src[x]));
        row[4 * size_t(x) + 1] = uint16_t(TIFFGetG(src[x]));
        row[4 * size_t(x) + 2] = uint16_t(TIFFGetB(src[x]));
        row[4 * size_t(x) + 3] = uint16_t(TIFFGetA(src[x]));
      }
      out.row(y, row.data());
    }
    return out.image();
  }

  // The palette, to 16-bit colours. Some writers store 8-bit ones: when no
  // entry goes above 255, that is what they are.
  const bool palette = photometric == PHOTOMETRIC_PALETTE;
  uint16_t *map[3] = {nullptr, nullptr, nullptr};
  int maxval = (1 << bits) - 1;
  if (palette) {
    if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &map[0], &map[1], &map[2]))
      fail(__LINE__, "The TIFF palette image has no palette");
    int top = 0;
    for (int c = 0; c < 3; c++)
      for (int k = 0; k < 1 << bits; k++)
        top = std::max(top, int(map[c][k]));
    maxval = top > 255 ? 65535 : 255;
  }

  const PNMImage::Kind kind = palette || colours == 3 ? PNMImage::COLOR : bits == 1 ? PNMImage::BILEVEL : PNMImage::GRAY;
  const int stride = (palette ? 3 : colours) + (has_alpha ? 1 : 0);
  PNMImageBuilder out(PNMImage::TIFF, kind, w, h, stride, maxval, has_alpha ? stride - 1 : -1, premultiplied);
  const tmsize_t line_bytes = TIFFScanlineSize(tif);
  if (line_bytes <= 0)
    fail(__LINE__, "Corrupted TIFF image");
  std::vector<unsigned char> line{};
  line.resize(size_t(line_bytes));
  std::vector<uint16_t> samples(size_t(w) * spp), pixels(size_t(w) * size_t(stride));
  for (int y = 0; y < h; y++) {
    if (TIFFReadScanline(tif, line.data(), uint32_t(y), 0) < 0)
      fail(__LINE__, "Corrupted TIFF image");
    unpack(line.data(), samples.size(), bits, samples.data());
    for (int x = 0; x < w; x++) {
      const uint16_t *s = samples.data() + size_t(x) * spp;
      uint16_t *p = pixels.data() + size_t(x) * size_t(stride);
      if (palette) {
        for (int c = 0; c < 3; c++)
          p[c] = map[c][s[0]];
      } else {
        for (int c = 0; c < colours; c++)
          p[c] = photometric == PHOTOMETRIC_MINISWHITE ? uint16_t(maxval - s[c]) : s[c];
      }
      if (has_alpha)
        p[stride - 1] = s[colours];
    }
    out.row(y, pixels.data());
  }
  return out.image();
}
