#include "PNMReader.h"

#include <string>

#include "GException.h"

static const char unit_file[] = "..\\tools\\PNMReader.cpp";

const char *PNMImage::kind_name() const {
  switch (kind) {
  case BILEVEL: return "PBM";
  case GRAY: return "PGM";
  default: return "PPM";
  }
}

std::vector<unsigned char> read_all(ByteStream &stream) {
  std::vector<unsigned char> data;
  size_t used = 0;
  for (;;) {
    if (data.size() - used < 65536)
      data.resize(data.size() < 65536 ? 131072 : 2 * data.size());
    size_t got = stream.read(data.data() + used, data.size() - used);
    if (got == 0)
      break;
    used += got;
  }
  data.resize(used);
  return data;
}

namespace {

// The widest image our formats can carry: every size field is 16 bits wide.
const int max_side = 65535;

class Parser {
public:
  Parser(const unsigned char *data, size_t size) : p(data), end(data + size) {}

  size_t left() const { return size_t(end - p); }

  // Whitespace and comments between header fields.
  void skip_blanks() {
    while (p < end) {
      if (*p == '#') {
        while (p < end && *p != '\n' && *p != '\r')
          ++p;
      } else if (is_blank(*p)) {
        ++p;
      } else {
        break;
      }
    }
  }

  // A header field: a decimal number, preceded by blanks or comments.
  int header_number() {
    skip_blanks();
    if (p >= end)
      G_THROW_AT("(PNMReader::read) Truncated PNM header", unit_file, __LINE__);
    if (*p < '0' || *p > '9')
      G_THROW_AT("(PNMReader::read) Corrupted PNM header", unit_file, __LINE__);
    // A number too long for any legal size is named as it was read, not as
    // the value it saturates to.
    const unsigned char *start = p;
    const int v = digits();
    if (p - start > 9) {
      const std::string text(reinterpret_cast<const char *>(start), size_t(p - start));
      g_throw_format(unit_file, __LINE__, "(PNMReader::read) Number too long in the PNM header (%s)",
                     text.size() > 40 ? (text.substr(0, 40) + "...").c_str() : text.c_str());
    }
    return v;
  }

  // The single whitespace character that ends the header of a raw image. A
  // comment in its place runs up to the end of its line.
  void end_of_header() {
    if (p < end && *p == '#') {
      while (p < end && *p != '\n' && *p != '\r')
        ++p;
    }
    if (p >= end)
      G_THROW_AT("(PNMReader::read) Truncated image data", unit_file, __LINE__);
    if (!is_blank(*p))
      G_THROW_AT("(PNMReader::read) Corrupted PNM header", unit_file, __LINE__);
    ++p;
  }

  // A sample of a plain image.
  int plain_number() {
    skip_blanks();
    if (p >= end)
      G_THROW_AT("(PNMReader::read) Truncated image data", unit_file, __LINE__);
    if (*p < '0' || *p > '9')
      G_THROW_AT("(PNMReader::read) Corrupted image data", unit_file, __LINE__);
    return digits();
  }

  // A pixel of a plain PBM image: '0' or '1', separators optional.
  int plain_bit() {
    skip_blanks();
    if (p >= end)
      G_THROW_AT("(PNMReader::read) Truncated image data", unit_file, __LINE__);
    unsigned char c = *p++;
    if (c != '0' && c != '1')
      G_THROW_AT("(PNMReader::read) Corrupted image data", unit_file, __LINE__);
    return c - '0';
  }

  const unsigned char *raw(size_t n) {
    if (left() < n)
      G_THROW_AT("(PNMReader::read) Truncated image data", unit_file, __LINE__);
    const unsigned char *r = p;
    p += n;
    return r;
  }

  const unsigned char *p;
  const unsigned char *end;

private:
  static bool is_blank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  }

  // Saturates far above any legal value, so that huge numbers cannot wrap
  // into small ones.
  int digits() {
    long v = 0;
    while (p < end && *p >= '0' && *p <= '9') {
      v = v * 10 + (*p - '0');
      if (v > 100000000)
        v = 100000000;
      ++p;
    }
    return int(v);
  }
};

// Samples of any maxval to 0..255, rounded to nearest.
std::vector<unsigned char> scale_table(int maxval) {
  std::vector<unsigned char> table(size_t(maxval) + 1);
  for (int v = 0; v <= maxval; v++)
    table[size_t(v)] = (unsigned char)((v * 255L + maxval / 2) / maxval);
  return table;
}

[[noreturn]] void sample_too_large() {
  G_THROW_AT("(PNMReader::read) Sample value exceeds the maximum value", unit_file, __LINE__);
}

}  // namespace

PNMImage read_pnm(const unsigned char *data, size_t size) {
  if (size < 2 || data[0] != 'P' || data[1] < '1' || data[1] > '6')
    G_THROW_AT("(PNMReader::read) Not a PNM image", unit_file, __LINE__);
  const int format = data[1] - '0';
  const bool plain = format <= 3;
  Parser in(data + 2, size - 2);

  PNMImage img;
  img.kind = PNMImage::Kind((format - 1) % 3 + 1);
  img.width = in.header_number();
  img.height = in.header_number();
  img.maxval = img.kind == PNMImage::BILEVEL ? 1 : in.header_number();
  if (img.width == 0 || img.height == 0)
    G_THROW_AT("(PNMReader::read) Image size is zero", unit_file, __LINE__);
  if (img.width > max_side || img.height > max_side)
    g_throw_format(unit_file, __LINE__,
                   "(PNMReader::read) Image is too large (%dx%d): at most %d pixels each way",
                   img.width, img.height, max_side);
  if (img.maxval < 1 || img.maxval > 65535)
    G_THROW_AT("(PNMReader::read) Illegal maximum value", unit_file, __LINE__);
  if (!plain)
    in.end_of_header();

  const size_t w = size_t(img.width), h = size_t(img.height);
  const size_t channels = img.kind == PNMImage::COLOR ? 3 : 1;
  const size_t bytes_per_sample = img.maxval > 255 ? 2 : 1;

  // Check the data is all there before allocating for it: a header alone
  // must not make us reserve gigabytes. A plain sample takes at least one
  // character, and all but the last one a separator after it.
  size_t need;
  if (img.kind == PNMImage::BILEVEL)
    need = plain ? w * h : (w + 7) / 8 * h;
  else
    need = plain ? 2 * w * h * channels - 1 : w * h * channels * bytes_per_sample;
  if (in.left() < need)
    G_THROW_AT("(PNMReader::read) Truncated image data", unit_file, __LINE__);

  if (img.kind == PNMImage::BILEVEL) {
    img.bitmap = new GBitmap(img.height, img.width);
    GBitmap &bm = *img.bitmap;
    for (size_t i = 0; i < h; i++) {
      unsigned char *row = bm[int(h - 1 - i)];
      if (plain) {
        for (size_t x = 0; x < w; x++)
          row[x] = (unsigned char)in.plain_bit();
      } else {
        const unsigned char *src = in.raw((w + 7) / 8);
        for (size_t x = 0; x < w; x++)
          row[x] = (src[x >> 3] >> (7 - (x & 7))) & 1;
      }
    }
    return img;
  }

  const std::vector<unsigned char> table = scale_table(img.maxval);
  const int maxval = img.maxval;
  auto next_sample = [&]() -> int {
    int v;
    if (plain) {
      v = in.plain_number();
    } else if (bytes_per_sample == 1) {
      v = *in.raw(1);
    } else {
      const unsigned char *s = in.raw(2);
      v = (s[0] << 8) | s[1];
    }
    if (v > maxval)
      sample_too_large();
    return table[size_t(v)];
  };

  img.pixmap = new GPixmap(img.height, img.width);
  GPixmap &pm = *img.pixmap;
  for (size_t i = 0; i < h; i++) {
    GPixel *row = pm[int(h - 1 - i)];
    if (!plain && bytes_per_sample == 1 && maxval == 255) {
      // The common case, without a table look-up per sample.
      const unsigned char *src = in.raw(w * channels);
      if (channels == 3) {
        for (size_t x = 0; x < w; x++, src += 3) {
          row[x].r = src[0];
          row[x].g = src[1];
          row[x].b = src[2];
        }
      } else {
        for (size_t x = 0; x < w; x++)
          row[x].r = row[x].g = row[x].b = src[x];
      }
      continue;
    }
    for (size_t x = 0; x < w; x++) {
      if (channels == 3) {
        row[x].r = (unsigned char)next_sample();
        row[x].g = (unsigned char)next_sample();
        row[x].b = (unsigned char)next_sample();
      } else {
        row[x].r = row[x].g = row[x].b = (unsigned char)next_sample();
      }
    }
  }
  return img;
}

PNMImage read_pnm(ByteStream &stream) {
  std::vector<unsigned char> data = read_all(stream);
  return read_pnm(data.data(), data.size());
}
