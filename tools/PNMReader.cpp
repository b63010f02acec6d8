/*
 * Turns PBM, PGM, PPM and PAM bytes into a PNMImage, and gives readers of other formats a
 * row-by-row builder for the same result. read_pnm looks at the magic number: P7 goes to read_pam,
 * which feeds whole rows to PNMImageBuilder, while P1 to P6 are decoded in place. Both walk the
 * input with a Parser, a cursor that moves forward and throws when the data run out. Sizes are
 * checked against the bytes left before pixels are allocated. Input rows run from the top, while
 * the bitmaps and pixmaps are filled from the last row down, so each store flips the row index.
 */
#include "PNMReader.h"

#include <string>

#include "GException.h"

static const char unit_file[] = "..\\tools\\PNMReader.cpp";

const char *PNMImage::kind_name() const {
  // The rows are indexed by the format and the columns by kind - 1, so their order must follow the
  // two enums, with kinds numbered from 1.
  static const char *const names[][3] = {{"PBM", "PGM", "PPM"},
                                         {"bilevel PAM", "gray PAM", "colour PAM"},
                                         {"bilevel PNG", "gray PNG", "colour PNG"},
                                         {"bilevel TIFF", "gray TIFF", "colour TIFF"},
                                         {"bilevel JPEG", "gray JPEG", "colour JPEG"}};
  return names[format][kind - 1];
}

// Reads until the stream returns 0 bytes. The expected size only sets the first allocation: a
// longer stream still makes the buffer grow, and a shorter one is trimmed at the end.
std::vector<unsigned char> read_all(ByteStream &stream, size_t expected) {
  std::vector<unsigned char> data;
  // A byte more than expected: the read that finds the end needs room.
  if (expected)
    data.resize(expected + 1);
  // With a size given, one free byte is enough to go on: for 1000 expected bytes the buffer holds
  // 1001, and the read that finds the end fits without growing. With no size, at least 65536 bytes
  // are kept free, starting from a buffer of 131072 that doubles.
  const size_t least_room = expected ? 1 : 65536;
  size_t used = 0;
  for (;;) {
    if (data.size() - used < least_room)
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

const int max_side = pnm_max_side;

// Borrows the bytes and never copies or frees them, so the caller's buffer must outlive the parser
// and the pointers raw() returns.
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
    // This counts characters, so leading zeros add to the length. A number of exactly 9 digits
    // passes here, possibly saturated, and is left to the range checks of the caller.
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
    // Skipping the comment stops at its line end, which then serves as the single whitespace. No
    // more than one character may be taken after that: a first sample of 32 or 10 looks like a
    // blank, and skip_blanks() would swallow it.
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
    // The value is not checked against maxval here; next_sample in read_pnm does that before it
    // indexes the table.
    return digits();
  }

  // A pixel of a plain PBM image: '0' or '1', separators optional.
  int plain_bit() {
    skip_blanks();
    if (p >= end)
      G_THROW_AT("(PNMReader::read) Truncated image data", unit_file, __LINE__);
    // Takes one character at a time, because "0110" is four pixels here, where digits() would read
    // it as the number 110.
    unsigned char c = *p++;
    if (c != '0' && c != '1')
      G_THROW_AT("(PNMReader::read) Corrupted image data", unit_file, __LINE__);
    return c - '0';
  }

  // A word of a PAM header: the characters up to the next blank.
  std::string word() {
    // A '#' starts a comment only before the word; inside it, it is an ordinary character. The
    // result is empty only when the data have run out, which read_pam relies on to detect a
    // truncated header.
    skip_blanks();
    const unsigned char *start = p;
    while (p < end && !is_blank(*p))
      ++p;
    return std::string(reinterpret_cast<const char *>(start), size_t(p - start));
  }

  // The rest of a PAM header line, without the blanks around it.
  std::string rest_of_line() {
    // Stops at the line end without consuming it. read_pam needs this after ENDHDR, where it steps
    // over the line end itself so as to find the first sample byte.
    while (p < end && (*p == ' ' || *p == '\t'))
      ++p;
    const unsigned char *start = p;
    while (p < end && *p != '\n' && *p != '\r')
      ++p;
    const unsigned char *last = p;
    while (last > start && is_blank(last[-1]))
      --last;
    return std::string(reinterpret_cast<const char *>(start), size_t(last - start));
  }

  // Hands out the next n bytes in place and moves past them; the check comes first, so a failed
  // call leaves the cursor where it was.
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
      // As v is at most 100000000 before this step, the result is at most 1000000009, which fits
      // even a 32-bit long. The loop goes on after saturating, so that the whole number is
      // consumed and header_number can measure its length.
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
  // One entry for each value 0..maxval, so a sample must be checked against maxval before the
  // look-up. Adding half of maxval rounds: with maxval 100, sample 50 gives (12750 + 50) / 100 =
  // 128. maxval must be at least 1.
  std::vector<unsigned char> table(size_t(maxval) + 1);
  for (int v = 0; v <= maxval; v++)
    table[size_t(v)] = (unsigned char)((v * 255L + maxval / 2) / maxval);
  return table;
}

[[noreturn]] void sample_too_large() {
  G_THROW_AT("(PNMReader::read) Sample value exceeds the maximum value", unit_file, __LINE__);
}

// A PAM image: a header of named fields up to ENDHDR, then raw samples.
PNMImage read_pam(const unsigned char *data, size_t size) {
  Parser in(data + 2, size - 2);
  // header_number() never returns a negative value, so -1 marks a field not yet seen. Fields may
  // come in any order, and a repeated one replaces the earlier value.
  int width = -1, height = -1, depth = -1, maxval = -1;
  std::string tupltype;
  for (;;) {
    const std::string key = in.word();
    if (key.empty())
      G_THROW_AT("(PNMReader::read) Truncated PNM header", unit_file, __LINE__);
    if (key == "ENDHDR") {
      // The data starts after the end of this line.
      const std::string rest = in.rest_of_line();
      if (!rest.empty())
        G_THROW_AT("(PNMReader::read) Corrupted PAM header", unit_file, __LINE__);
      // Accepts a line end of "\n" or "\r\n", and takes nothing beyond it, since the next byte is
      // already a sample.
      if (in.p < in.end && *in.p == '\r')
        ++in.p;
      if (in.p >= in.end || *in.p != '\n')
        G_THROW_AT("(PNMReader::read) Truncated image data", unit_file, __LINE__);
      ++in.p;
      break;
    }
    if (key == "WIDTH")
      width = in.header_number();
    else if (key == "HEIGHT")
      height = in.header_number();
    else if (key == "DEPTH")
      depth = in.header_number();
    else if (key == "MAXVAL")
      maxval = in.header_number();
    else if (key == "TUPLTYPE")
      tupltype = in.rest_of_line();
    else
      g_throw_format(unit_file, __LINE__, "(PNMReader::read) Corrupted PAM header (unknown field '%.40s')",
                     key.c_str());
  }
  if (width < 0 || height < 0 || depth < 0 || maxval < 0)
    G_THROW_AT("(PNMReader::read) Incomplete PAM header (WIDTH, HEIGHT, DEPTH and MAXVAL are needed)",
               unit_file, __LINE__);
  if (width == 0 || height == 0)
    G_THROW_AT("(PNMReader::read) Image size is zero", unit_file, __LINE__);
  if (width > max_side || height > max_side)
    g_throw_format(unit_file, __LINE__,
                   "(PNMReader::read) Image is too large (%dx%d): at most %d pixels each way", width,
                   height, max_side);
  if (maxval < 1 || maxval > 65535)
    G_THROW_AT("(PNMReader::read) Illegal maximum value", unit_file, __LINE__);

  // Without a tuple type the depth says what the planes are.
  static const struct {
    const char *name;
    PNMImage::Kind kind;
    // The number of planes, alpha included; an even depth therefore means that the last plane is
    // alpha.
    int depth;
  } types[] = {{"BLACKANDWHITE", PNMImage::BILEVEL, 1}, {"GRAYSCALE", PNMImage::GRAY, 1},
               {"RGB", PNMImage::COLOR, 3},           {"BLACKANDWHITE_ALPHA", PNMImage::BILEVEL, 2},
               {"GRAYSCALE_ALPHA", PNMImage::GRAY, 2}, {"RGB_ALPHA", PNMImage::COLOR, 4}};
  // Indexed by depth - 1. An image without a tuple type is never taken as bilevel: depth 1 with
  // maxval 1 is read as gray.
  static const char *const by_depth[] = {"GRAYSCALE", "GRAYSCALE_ALPHA", "RGB", "RGB_ALPHA"};
  if (tupltype.empty()) {
    if (depth < 1 || depth > 4)
      g_throw_format(unit_file, __LINE__, "(PNMReader::read) Unsupported PAM depth %d without a TUPLTYPE",
                     depth);
    tupltype = by_depth[depth - 1];
  }
  int type = -1;
  // The bound must match the number of entries in types.
  for (int t = 0; t < 6; t++)
    if (tupltype == types[t].name)
      type = t;
  if (type < 0)
    g_throw_format(unit_file, __LINE__, "(PNMReader::read) Unsupported PAM tuple type (%.40s)",
                   tupltype.c_str());
  if (depth != types[type].depth)
    g_throw_format(unit_file, __LINE__, "(PNMReader::read) PAM depth %d does not fit tuple type %s", depth,
                   types[type].name);
  if (types[type].kind == PNMImage::BILEVEL && maxval != 1)
    G_THROW_AT("(PNMReader::read) A BLACKANDWHITE PAM image must have the maximum value 1", unit_file,
               __LINE__);

  const size_t w = size_t(width), h = size_t(height);
  const size_t bytes_per_sample = maxval > 255 ? 2 : 1;
  // Raw rows have no padding: 100 pixels of RGB_ALPHA with maxval 65535 take 100 * 4 * 2 = 800
  // bytes.
  const size_t row_bytes = w * size_t(depth) * bytes_per_sample;
  // The data must all be there before anything is allocated for it.
  if (in.left() < row_bytes * h)
    G_THROW_AT("(PNMReader::read) Truncated image data", unit_file, __LINE__);

  // The alpha index is the last plane for depths 2 and 4 (1 and 3), and -1, meaning none, for
  // depths 1 and 3.
  PNMImageBuilder out(PNMImage::PAM, types[type].kind, width, height, depth, maxval, depth % 2 ? -1 : depth - 1);
  std::vector<uint16_t> samples(bytes_per_sample == 2 ? w * size_t(depth) : 0);
  for (size_t y = 0; y < h; y++) {
    const unsigned char *src = in.raw(row_bytes);
    if (bytes_per_sample == 1) {
      out.row(int(y), src);
    } else {
      // Two-byte samples have the high byte first: bytes 1 and 2 make 258.
      for (size_t k = 0; k < samples.size(); k++)
        samples[k] = uint16_t((src[2 * k] << 8) | src[2 * k + 1]);
      out.row(int(y), samples.data());
    }
  }
  return out.image();
}

}  // namespace

// Here stride is the number of samples per pixel, alpha included, not a byte count. Only one of
// bitmap and pixmap is allocated, and row() chooses its target by the same test of kind.
PNMImageBuilder::PNMImageBuilder(PNMImage::Format format, PNMImage::Kind kind, int width, int height,
                                 int stride, int maxval, int alpha, bool premultiplied)
    : stride(stride), alpha(alpha), premultiplied(premultiplied), table(scale_table(maxval)),
      wide(size_t(width) * size_t(stride)) {
  img.format = format;
  img.kind = kind;
  img.width = width;
  img.height = height;
  img.maxval = maxval;
  if (kind == PNMImage::BILEVEL)
    img.bitmap = new GBitmap(height, width);
  else
    img.pixmap = new GPixmap(height, width);
}

// Gives colour plane c of one pixel as 0..255, and throws if that sample, or the alpha used with
// it, exceeds maxval.
unsigned char PNMImageBuilder::value(const uint16_t *pixel, int c) const {
  const uint64_t v = pixel[c], m = uint64_t(img.maxval);
  if (v > m)
    sample_too_large();
  if (alpha < 0)
    return table[size_t(v)];
  const uint64_t a = pixel[alpha];
  if (a > m)
    sample_too_large();
  // On white: the share of the colour that its opacity lets through, and
  // white for the rest, over maxval squared, rounded.
  const uint64_t c_a = premultiplied ? (v < a ? v : a) * m : v * a;
  return (unsigned char)(((c_a + m * (m - a)) * 255 + m * m / 2) / (m * m));
}

void PNMImageBuilder::row(int y, const uint16_t *samples) {
  const int w = img.width;
  if (img.kind == PNMImage::BILEVEL) {
    // y counts from the top of the image, while row 0 of the bitmap is the bottom one.
    unsigned char *dst = (*img.bitmap)[img.height - 1 - y];
    for (int x = 0; x < w; x++)
      dst[x] = value(samples + size_t(x) * size_t(stride), 0) < 128;
    return;
  }
  GPixel *dst = (*img.pixmap)[img.height - 1 - y];
  for (int x = 0; x < w; x++) {
    const uint16_t *pixel = samples + size_t(x) * size_t(stride);
    if (img.kind == PNMImage::COLOR) {
      dst[x].r = value(pixel, 0);
      dst[x].g = value(pixel, 1);
      dst[x].b = value(pixel, 2);
    } else {
      dst[x].r = dst[x].g = dst[x].b = value(pixel, 0);
    }
  }
}

void PNMImageBuilder::row(int y, const unsigned char *samples) {
  // Widens a full row, width * stride samples, into a buffer reused from call to call, so that
  // both overloads share one conversion.
  for (size_t k = 0; k < wide.size(); k++)
    wide[k] = samples[k];
  row(y, wide.data());
}

PNMImage read_pnm(const unsigned char *data, size_t size, bool packed_rows) {
  // PAM has a header of its own and goes its own way; packed_rows has no effect on it.
  if (size >= 2 && data[0] == 'P' && data[1] == '7')
    return read_pam(data, size);
  if (size < 2 || data[0] != 'P' || data[1] < '1' || data[1] > '6')
    G_THROW_AT("(PNMReader::read) Not a PNM image", unit_file, __LINE__);
  const int format = data[1] - '0';
  const bool plain = format <= 3;
  Parser in(data + 2, size - 2);

  PNMImage img;
  // P1 to P3 are the plain forms and P4 to P6 the raw ones, in the same order of kinds: P5 gives
  // (5 - 1) % 3 + 1 = 2, the same kind as P2.
  img.kind = PNMImage::Kind((format - 1) % 3 + 1);
  img.width = in.header_number();
  img.height = in.header_number();
  // PBM has no maxval field; reading one would take pixels for a header number.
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
  // For plain images this is only a lower bound, and the parser still checks each sample. A plain
  // 2x2 gray image needs at least 7 characters, as in "1 2 3 4". A raw PBM row is rounded up to
  // whole bytes, so 10 pixels take 2.
  if (img.kind == PNMImage::BILEVEL)
    need = plain ? w * h : (w + 7) / 8 * h;
  else
    need = plain ? 2 * w * h * channels - 1 : w * h * channels * bytes_per_sample;
  if (in.left() < need)
    G_THROW_AT("(PNMReader::read) Truncated image data", unit_file, __LINE__);

  // Packed rows stay in file order, top row first, and img.bitmap is left unset on this path.
  if (img.kind == PNMImage::BILEVEL && packed_rows) {
    const size_t stride = (w + 7) / 8;
    if (!plain) {
      const unsigned char *src = in.raw(stride * h);
      img.packed.assign(src, src + stride * h);
      return img;
    }
    // The bytes must start at zero because the pixels are ORed in, first column in the high bit: x
    // = 10 goes to byte 1, shifted left by 5.
    img.packed.assign(stride * h, 0);
    for (size_t i = 0; i < h; i++) {
      unsigned char *row = &img.packed[i * stride];
      for (size_t x = 0; x < w; x++)
        row[x >> 3] |= (unsigned char)(in.plain_bit() << (7 - (x & 7)));
    }
    return img;
  }
  if (img.kind == PNMImage::BILEVEL) {
    img.bitmap = new GBitmap(img.height, img.width);
    GBitmap &bm = *img.bitmap;
    for (size_t i = 0; i < h; i++) {
      unsigned char *row = bm[int(h - 1 - i)];
      if (plain) {
        for (size_t x = 0; x < w; x++)
          row[x] = (unsigned char)in.plain_bit();
      } else {
        // Each raw row starts on a new byte, so the unused bits at the end of the previous one are
        // skipped.
        const unsigned char *src = in.raw((w + 7) / 8);
        for (size_t x = 0; x < w; x++)
          row[x] = (src[x >> 3] >> (7 - (x & 7))) & 1;
      }
    }
    return img;
  }

  const std::vector<unsigned char> table = scale_table(img.maxval);
  const int maxval = img.maxval;
  // Each call consumes one sample, so calls must follow file order: red, green and blue are read
  // in separate statements, and a gray pixel calls it once for all three.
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
    // With maxval 255 the table maps each value to itself and a byte cannot exceed the maximum, so
    // both the look-up and the range check can be left out.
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

PNMImage read_pnm(ByteStream &stream, bool packed_rows) {
  // The whole stream is read first, since the size checks need to know how many bytes there are.
  // The buffer may go when this returns, as the image holds its own copy of the pixels.
  std::vector<unsigned char> data = read_all(stream);
  return read_pnm(data.data(), data.size(), packed_rows);
}
