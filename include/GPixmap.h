// Colour images of blue, green, red bytes, with compositing and PPM output.
#ifndef GPIXMAP_H
#define GPIXMAP_H

#include <cstdint>

#include "ByteStream.h"
#include "GRect.h"
#include "GSmartPointer.h"

class GBitmap;

struct GPixel {
  unsigned char b, g, r;
};

class GPixmap : public GPEnabled {
public:
  GPixmap() {}
  GPixmap(int nrows, int ncolumns, const GPixel *filler = nullptr);
  GPixmap(const GPixmap &ref);
  ~GPixmap() override;
  GPixmap &operator=(const GPixmap &) = delete;

  void init(int nrows, int ncolumns, const GPixel *filler = nullptr);
  void init(const GPixmap &ref);

  unsigned int rows() const { return nrows; }
  unsigned int columns() const { return ncolumns; }
  unsigned int rowsize() const { return nrowsize; }
  unsigned int memory_usage() const { return 22u + 3u * nrows * ncolumns; }

  // Row `row` (0 is the bottom row); null outside the image.
  GPixel *operator[](int row) {
    if (!pixels || row < 0 || row >= int(nrows))
      return nullptr;
    return pixels + size_t(row) * nrowsize;
  }
  const GPixel *operator[](int row) const { return (*const_cast<GPixmap *>(this))[row]; }

  void color_correct(double gamma);
  // Blends the gamma-corrected foreground, enlarged `factor` times and seen
  // through rect (or whole), into this pixmap where mask is not white.
  void stencil(const GBitmap *mask, const GPixmap *foreground, int factor,
               const GRect *rect, double gamma);
  // This pixmap becomes the part rect (or all) of source reduced by 4/3.
  void downsample43(const GPixmap *source, const GRect *rect = nullptr);
  void save_ppm(ByteStream &stream, int raw = 1) const;
  // Row y (0 is the bottom row) as a raw PPM holds it: 3 * columns bytes,
  // red, green, blue.
  void rgb_row(int y, unsigned char *out) const;
  // The header that save_ppm writes for an image of width x height.
  static void save_ppm_header(ByteStream &stream, int width, int height, int raw = 1);

  // The 256-entry gamma table (shared cache); identity near gamma 1.
  static void color_correction_table(double gamma, unsigned char table[256]);

private:
  uint16_t nrows = 0;
  uint16_t ncolumns = 0;
  uint16_t nrowsize = 0;
  GPixel *pixels = nullptr;
  GPixel *pixels_data = nullptr;
};

#endif
