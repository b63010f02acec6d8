// The C interface's encoding half: files made from a caller's pixels decode
// back through the decoding half, and bad pixels or options are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <cstring>
#include <string>
#include <vector>

#include "PageFixtures.h"
#include "yalo/yalo.h"

namespace {

// Starts as zeros; BadInputIsRefused fills it with ones before use. It sits at namespace scope,
// like zero_slices, because the option setters there are captureless lambdas, which can name
// objects of static storage but not locals of the test.
int slices300[300];
// The first entry is a usable count, so the zero after it is what gets the schedule refused.
const int zero_slices[] = {10, 0};

// Pixels as a caller holds them, top row first, `pad` spare bytes per row.
struct Pixels {
  // p.data points into this buffer, so the two belong together: a copied Pixels would still point
  // at the buffer of the one it was copied from, and resizing data would leave p stale.
  Bytes data;
  yalo_pixels p{};
  Pixels(int w, int h, yalo_format f, size_t pad = 0) {
    // Bytes that hold pixels in one row. Bilevel rounds up to whole bytes: 333 pixels give (333 +
    // 7) / 8 = 42 bytes, the last with 3 unused bits.
    const size_t row = f == YALO_FORMAT_BILEVEL ? (size_t(w) + 7) / 8
                       : f == YALO_FORMAT_GRAY8 ? size_t(w)
                       : f == YALO_FORMAT_RGB8  ? 3 * size_t(w)
                                                : 4 * size_t(w);
    data.assign((row + pad) * size_t(h), 0);
    // Set after the assign, since that is what allocates the buffer. The stride counts the spare
    // bytes too.
    p = yalo_pixels{w, h, f, row + pad, data.data()};
  }
  unsigned char *row(int y) { return data.data() + size_t(y) * p.stride; }
};

// Our rasters hold the bottom row first.
Pixels packed(const GBitmap &bm) {
  const int w = int(bm.columns()), h = int(bm.rows());
  Pixels px(w, h, YALO_FORMAT_BILEVEL);
  // Flips the rows and packs the leftmost pixel into the highest bit: x = 10 goes to byte 1 with
  // mask 0x80 >> 2 = 0x20. Bits past the width keep the zeros of the constructor, and the exact
  // comparisons against decoded rows depend on that.
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      if (bm[h - 1 - y][x])
        px.row(y)[x >> 3] |= (unsigned char)(0x80 >> (x & 7));
  return px;
}

Pixels rgb(const GPixmap &pm, yalo_format f = YALO_FORMAT_RGB8, size_t pad = 0) {
  const int w = int(pm.columns()), h = int(pm.rows());
  Pixels px(w, h, f, pad);
  // Bytes per pixel in the target format; any format other than GRAY8 and RGB8 is laid out as four
  // bytes.
  const int n = f == YALO_FORMAT_GRAY8 ? 1 : f == YALO_FORMAT_RGB8 ? 3 : 4;
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      const GPixel &s = pm[h - 1 - y][x];
      unsigned char *d = px.row(y) + n * x;
      if (n == 1) {
        // Gray is the green channel alone, not a weighted sum. psnr measures against these stored
        // bytes, so the choice does not affect its result.
        d[0] = s.g;
      } else {
        d[0] = s.r, d[1] = s.g, d[2] = s.b;
        // A varying alpha makes the RGBA test meaningful: if the encoder used it, the file would
        // differ from the one made of RGB8 pixels.
        if (n == 4)
          d[3] = (unsigned char)(x * 7 + y);  // alpha is not read
      }
    }
  return px;
}

// A smooth picture: what a photo coder keeps well.
GP<GPixmap> smooth(int w, int h) {
  // GPixmap takes rows before columns. The ramps below stay within 0 to 255, so the casts to
  // unsigned char lose nothing.
  GP<GPixmap> pm = new GPixmap(h, w);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      (*pm)[y][x] = GPixel{(unsigned char)(40 + x * 150 / w), (unsigned char)(y * 255 / h),
                           (unsigned char)(255 - (x + y) * 200 / (w + h))};
  return pm;
}

// Owns one encoder handle for the length of a test. Copying is disabled because two owners would
// destroy the same handle twice.
struct Encoder {
  yalo_encoder *e = nullptr;
  // EXPECT rather than ASSERT, because the fatal macros return from the function and cannot be
  // used in a constructor.
  Encoder() { EXPECT_EQ(yalo_encoder_create(&e), YALO_OK); }
  ~Encoder() { yalo_encoder_destroy(e); }
  Encoder(const Encoder &) = delete;
  Encoder &operator=(const Encoder &) = delete;
  std::string message() const { return yalo_encoder_error_message(e); }
  std::string location() const { return yalo_encoder_error_location(e); }
  // The file made, or nothing on a failure.
  yalo_status encode(const yalo_encode_options &o, const yalo_pixels *image,
                     const yalo_pixels *mask, Bytes &file) {
    // Deliberately wrong starting values: the failure branch can then tell that yalo_encode itself
    // reset them to null and zero.
    void *data = reinterpret_cast<void *>(1);
    size_t size = 1;
    const yalo_status s = yalo_encode(e, &o, image, mask, &data, &size);
    file.clear();
    if (s == YALO_OK) {
      EXPECT_NE(data, nullptr);
      // The bytes are copied out because the library's buffer is released below.
      file.assign(static_cast<unsigned char *>(data), static_cast<unsigned char *>(data) + size);
      EXPECT_EQ(message(), "");
      EXPECT_EQ(location(), "");
    } else {
      EXPECT_EQ(data, nullptr);
      EXPECT_EQ(size, 0u);
      // Only the message is required for every failure; a test that also expects a location checks
      // that itself.
      EXPECT_NE(message(), "");
    }
    // Reached on both paths, so after a refused call this passes the null pointer that was just
    // checked.
    yalo_free(data);
    return s;
  }
};

yalo_encode_options options(yalo_encode_kind kind) {
  yalo_encode_options o;
  // Fills in the defaults for this kind; tests then change single fields, so a field they leave
  // alone has its default value.
  yalo_encode_options_init(&o, kind);
  return o;
}

struct Decoded {
  yalo_info info{};
  yalo_image image{};
  // Rows are packed at image.min_stride without spare bytes, top row first like Pixels, so the two
  // can be compared byte for byte.
  Bytes rows;
};

// The file decoded and rendered at full size in format, or a failure.
Decoded decode(const Bytes &file, yalo_mode mode = YALO_MODE_PAGE,
               yalo_format format = YALO_FORMAT_AUTO) {
  Decoded out;
  yalo_decoder *d = nullptr;
  EXPECT_EQ(yalo_decoder_create(&d), YALO_OK);
  // ASSERT needs a function returning void, so a failure is recorded here and the code carries on.
  EXPECT_EQ(yalo_decode_memory(d, file.data(), file.size()), YALO_OK)
      << yalo_decoder_error_message(d);
  EXPECT_EQ(yalo_decoder_info(d, &out.info), YALO_OK);
  yalo_request r;
  // Must come before the fields are set, as it writes the defaults.
  yalo_request_init(&r);
  r.reduction = 1;
  r.mode = mode;
  r.format = format;
  // Settles the format and the smallest stride before any pixel is drawn; the buffer is sized from
  // them. With YALO_FORMAT_AUTO this is where a test learns which format was picked. If the
  // request is refused, rows stays empty.
  if (yalo_render_info(d, &r, &out.image) == YALO_OK) {
    out.rows.resize(out.image.min_stride * size_t(out.image.height));
    EXPECT_EQ(yalo_render(d, &r, out.rows.data(), out.rows.size(), out.image.min_stride, nullptr),
              YALO_OK)
        << yalo_decoder_error_message(d);
  }
  yalo_decoder_destroy(d);
  return out;
}

// Peak signal to noise of decoded RGB8 rows against the source pixels.
double psnr(const Decoded &got, const Pixels &src) {
  // Bytes per source pixel. The decoded side is read as three bytes per pixel whatever the source
  // format, so callers must have RGB8 rows.
  const int n = src.p.format == YALO_FORMAT_GRAY8 ? 1 : src.p.format == YALO_FORMAT_RGB8 ? 3 : 4;
  double sum = 0;
  long count = 0;
  for (int y = 0; y < src.p.height; y++)
    for (int x = 0; x < src.p.width; x++)
      for (int c = 0; c < 3; c++) {
        const int a = got.rows[size_t(y) * got.image.min_stride + 3 * size_t(x) + size_t(c)];
        // A gray source has one byte per pixel, which is compared with all three decoded channels;
        // an alpha byte is stepped over.
        const int b = src.data[size_t(y) * src.p.stride + size_t(n * x + (n == 1 ? 0 : c))];
        sum += double(a - b) * (a - b);
        count++;
      }
  // The tiny term keeps the division finite when the images are identical, which then gives about
  // 138 dB. For scale, 40 dB is a mean squared error of about 6.5 and 35 dB about 20.6.
  return 10 * std::log10(255.0 * 255.0 / (sum / double(count) + 1e-9));
}

TEST(YaloEncodeApi, BilevelPagesComeBackExactly) {
  Encoder enc;
  // The width is no multiple of 8, so the partly used last byte of a row is tested as well.
  GP<GBitmap> mask = text_mask(333, 251);
  const Pixels px = packed(*mask);
  yalo_encode_options o = options(YALO_ENCODE_BILEVEL);
  EXPECT_EQ(o.dpi, 300);
  // Differs from the default, so the value read back must have travelled through the file.
  o.dpi = 600;
  Bytes file;
  ASSERT_EQ(enc.encode(o, &px.p, nullptr, file), YALO_OK) << enc.message();
  const Decoded d = decode(file);
  EXPECT_EQ(d.info.kind, YALO_KIND_BILEVEL);
  EXPECT_EQ(d.info.width, 333);
  EXPECT_EQ(d.info.height, 251);
  EXPECT_EQ(d.info.dpi, 600);
  EXPECT_EQ(d.image.format, YALO_FORMAT_BILEVEL);
  // Compares whole buffers, so the decoder's smallest stride has to be 42 bytes and its unused
  // bits zero, as packed leaves them.
  EXPECT_TRUE(d.rows == px.data);
  // Spare bytes at the end of each row are not read.
  Pixels wide(333, 251, YALO_FORMAT_BILEVEL, 9);
  // Copies the 42 pixel bytes of a row and sets the 9 spare ones to 0xff. Read as pixels they
  // would be set bits and change the file. The comparison also needs the encoder to give equal
  // output for equal input when it is used again.
  for (int y = 0; y < 251; y++) {
    std::memcpy(wide.row(y), px.data.data() + size_t(y) * px.p.stride, px.p.stride);
    std::memset(wide.row(y) + px.p.stride, 0xff, 9);
  }
  Bytes again;
  ASSERT_EQ(enc.encode(o, &wide.p, nullptr, again), YALO_OK);
  EXPECT_TRUE(again == file);
}

TEST(YaloEncodeApi, PhotosComeBackClose) {
  Encoder enc;
  GP<GPixmap> pm = smooth(211, 147);
  const Pixels px = rgb(*pm);
  Bytes file;
  ASSERT_EQ(enc.encode(options(YALO_ENCODE_PHOTO), &px.p, nullptr, file), YALO_OK)
      << enc.message();
  const Decoded d = decode(file);
  EXPECT_EQ(d.info.kind, YALO_KIND_PHOTO);
  EXPECT_EQ(d.info.width, 211);
  EXPECT_EQ(d.info.height, 147);
  // Fatal, because psnr indexes the rows as RGB8.
  ASSERT_EQ(d.image.format, YALO_FORMAT_RGB8);
  EXPECT_GT(psnr(d, px), 40.0);

  // RGBA8 is RGB8 with its alpha ignored; a longer stride changes nothing.
  Bytes same;
  const Pixels rgba = rgb(*pm, YALO_FORMAT_RGBA8, 5);
  ASSERT_EQ(enc.encode(options(YALO_ENCODE_PHOTO), &rgba.p, nullptr, same), YALO_OK);
  EXPECT_TRUE(same == file);

  // Gray, of gray pixels or asked for of colour ones.
  const Pixels gray = rgb(*pm, YALO_FORMAT_GRAY8);
  ASSERT_EQ(enc.encode(options(YALO_ENCODE_PHOTO), &gray.p, nullptr, same), YALO_OK);
  const Decoded g = decode(same);
  EXPECT_EQ(g.info.kind, YALO_KIND_PHOTO);
  EXPECT_GT(psnr(g, gray), 40.0);
  yalo_encode_options og = options(YALO_ENCODE_PHOTO);
  og.gray = 1;
  ASSERT_EQ(enc.encode(og, &px.p, nullptr, same), YALO_OK);
  const Decoded c = decode(same);
  int coloured = 0;
  // Counts pixels whose three channels are not equal. The rows are walked as one run of triples,
  // and the bound stops before an incomplete one.
  for (size_t i = 0; i + 2 < c.rows.size(); i += 3)
    coloured += c.rows[i] != c.rows[i + 1] || c.rows[i] != c.rows[i + 2];
  EXPECT_EQ(coloured, 0);
  EXPECT_LT(same.size(), file.size());

  // The schedule: one chunk per entry.
  yalo_encode_options os = options(YALO_ENCODE_PHOTO);
  // The options hold a bare pointer to this array, so it has to live until yalo_encode returns.
  const int slices[] = {30, 20, 20};
  os.slice_chunks = 3;
  os.slices = slices;
  ASSERT_EQ(enc.encode(os, &px.p, nullptr, same), YALO_OK);
  EXPECT_EQ(decode(same).info.chunks, 3);
  // The notes list the file's chunks, a line each.
  const std::string notes = yalo_encoder_notes(enc.e);
  EXPECT_EQ(std::count(notes.begin(), notes.end(), '\n'), 3) << notes;

  // A budget is kept to.
  yalo_encode_options ob = options(YALO_ENCODE_PHOTO);
  ob.budget = 3000;
  ASSERT_EQ(enc.encode(ob, &px.p, nullptr, same), YALO_OK) << enc.message();
  EXPECT_LE(same.size(), 3000u);
  // The lower bound shows that the budget is put to use: a nearly empty file would also stay under
  // 3000 bytes.
  EXPECT_GT(same.size(), 1000u);
  EXPECT_EQ(decode(same).info.kind, YALO_KIND_PHOTO);
}

TEST(YaloEncodeApi, CompoundPages) {
  Encoder enc;
  const int w = 400, h = 300;
  GP<GBitmap> mask = text_mask(w, h, 3);
  GP<GPixmap> page = smooth(w, h);
  // Paints the ink in one flat colour. Mask and page both hold the bottom row first here, so no
  // flip is needed; packed and rgb flip both afterwards.
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      if ((*mask)[y][x])
        (*page)[y][x] = GPixel{120, 20, 10};
  const Pixels px = rgb(*page), mk = packed(*mask);
  yalo_encode_options o = options(YALO_ENCODE_COMPOUND);
  o.dpi = 200;
  Bytes file;
  ASSERT_EQ(enc.encode(o, &px.p, &mk.p, file), YALO_OK) << enc.message();
  const Decoded d = decode(file);
  EXPECT_EQ(d.info.kind, YALO_KIND_COMPOUND);
  EXPECT_EQ(d.info.layers, YALO_LAYER_MASK | YALO_LAYER_FOREGROUND | YALO_LAYER_BACKGROUND);
  EXPECT_EQ(d.info.dpi, 200);
  EXPECT_GT(psnr(d, px), 35.0);
  // The mask given is the mask kept.
  EXPECT_TRUE(decode(file, YALO_MODE_MASK).rows == mk.data);

  // Without a mask one is found (it misses some of the thinnest ink).
  ASSERT_EQ(enc.encode(o, &px.p, nullptr, file), YALO_OK) << enc.message();
  const Decoded found = decode(file);
  EXPECT_EQ(found.info.kind, YALO_KIND_COMPOUND);
  // A loose bound, a mean squared error of about 1030, since ink left out of the mask lands in the
  // background, where it is kept less well.
  EXPECT_GT(psnr(found, px), 18.0);
}

TEST(YaloEncodeApi, BadInputIsRefused) {
  Encoder enc;
  // Ones are valid entries, so the 256 chunk case is refused for its count and not for a zero
  // slice.
  std::fill(std::begin(slices300), std::end(slices300), 1);
  const Pixels px = rgb(*picture(40, 30));
  const Pixels mk = packed(*text_mask(40, 30));
  const Pixels other = packed(*text_mask(41, 30));
  void *data = nullptr;
  size_t size = 0;
  const yalo_encode_options photo = options(YALO_ENCODE_PHOTO);
  EXPECT_EQ(yalo_encoder_create(nullptr), YALO_ERROR_ARGUMENT);
  // This call and the next have no result to check; the test passes if they return. The text
  // getters must give an empty string for null, not a null pointer.
  yalo_encoder_destroy(nullptr);
  yalo_encode_options_init(nullptr, YALO_ENCODE_PHOTO);
  EXPECT_STREQ(yalo_encoder_error_message(nullptr), "");
  EXPECT_STREQ(yalo_encoder_error_location(nullptr), "");
  EXPECT_STREQ(yalo_encoder_notes(nullptr), "");
  EXPECT_EQ(yalo_encode(nullptr, &photo, &px.p, nullptr, &data, &size), YALO_ERROR_ARGUMENT);
  // Nulls one argument per round: options, image, data, then size. The mask is null throughout,
  // which is allowed. Encoder::encode cannot be used because it supplies valid output pointers.
  for (int which = 0; which < 4; which++) {
    EXPECT_EQ(yalo_encode(enc.e, which == 0 ? nullptr : &photo, which == 1 ? nullptr : &px.p,
                          nullptr, which == 2 ? nullptr : &data, which == 3 ? nullptr : &size),
              YALO_ERROR_ARGUMENT);
    EXPECT_NE(enc.message(), "");
  }

  // The image is held by value so a case can alter it, while the mask is a pointer, so px and
  // other must outlive the table.
  struct Case {
    const char *what;
    yalo_encode_options o;
    yalo_pixels image;
    const yalo_pixels *mask;
  };
  // set is a plain function pointer, which only a captureless lambda converts to.
  auto opt = [](yalo_encode_kind k, void (*set)(yalo_encode_options &)) {
    yalo_encode_options o = options(k);
    set(o);
    return o;
  };
  auto pix = [&](void (*set)(yalo_pixels &)) {
    // Alters a copy of the description; the pixels are still those of px, 30 rows of 120 bytes. A
    // stride of 119 is therefore one byte short, and a height of 70000 must be refused before the
    // rows are read.
    yalo_pixels p = px.p;
    set(p);
    return p;
  };
  const auto none = [](yalo_encode_options &) {};
  const Case cases[] = {
      {"no pixels", photo, pix([](yalo_pixels &p) { p.data = nullptr; }), nullptr},
      {"no width", photo, pix([](yalo_pixels &p) { p.width = 0; }), nullptr},
      {"too tall", photo, pix([](yalo_pixels &p) { p.height = 70000; }), nullptr},
      {"short stride", photo, pix([](yalo_pixels &p) { p.stride = 119; }), nullptr},
      {"auto format", photo, pix([](yalo_pixels &p) { p.format = YALO_FORMAT_AUTO; }), nullptr},
      {"bilevel of colour", opt(YALO_ENCODE_BILEVEL, none), px.p, nullptr},
      {"photo of bits", photo, mk.p, nullptr},
      {"mask of another size", opt(YALO_ENCODE_COMPOUND, none), px.p, &other.p},
      {"mask of colour", opt(YALO_ENCODE_COMPOUND, none), px.p, &px.p},
      {"dpi", opt(YALO_ENCODE_PHOTO, [](yalo_encode_options &o) { o.dpi = 10; }), px.p, nullptr},
      {"256 chunks", opt(YALO_ENCODE_PHOTO,
                         [](yalo_encode_options &o) { o.slice_chunks = 256, o.slices = slices300; }),
       px.p, nullptr},
      {"no slices", opt(YALO_ENCODE_PHOTO, [](yalo_encode_options &o) { o.slice_chunks = 1; }),
       px.p, nullptr},
      {"slice of 0", opt(YALO_ENCODE_PHOTO,
                         [](yalo_encode_options &o) { o.slice_chunks = 2, o.slices = zero_slices; }),
       px.p, nullptr},
      {"slices and budget", opt(YALO_ENCODE_PHOTO,
                                [](yalo_encode_options &o) {
                                  // A schedule and a byte budget both decide how much is coded, so
                                  // asking for the two together is refused.
                                  o.slice_chunks = 1, o.slices = slices300, o.budget = 4000;
                                }),
       px.p, nullptr},
      {"reduction", opt(YALO_ENCODE_COMPOUND, [](yalo_encode_options &o) { o.bg_reduction = 13; }),
       px.p, nullptr},
  };
  // Encoder::encode also checks for each case that the outputs were reset and a message was set.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes file;
    EXPECT_EQ(enc.encode(c.o, &c.image, c.mask, file), YALO_ERROR_ARGUMENT);
    EXPECT_NE(enc.location(), "");
  }
  // A success after them leaves no message.
  Bytes file;
  EXPECT_EQ(enc.encode(photo, &px.p, nullptr, file), YALO_OK);
}

// A C caller may put any int in an enum field; it is stored here as C
// would store it, never loaded here as the enum.
template <class E> void set_from_c(E &field, int v) {
  // memcpy writes exactly the size of an int, so an enum of another size would be overrun or only
  // partly set.
  static_assert(sizeof(E) == sizeof(int), "C enums are ints here");
  std::memcpy(&field, &v, sizeof v);
}

TEST(YaloEncodeApi, UnknownValuesFromC) {
  Encoder enc;
  const Pixels px = rgb(*picture(40, 30));
  // Changed in a copy, so that px stays valid for the second check, where the kind is the one bad
  // value.
  yalo_pixels odd = px.p;
  set_from_c(odd.format, 9);
  Bytes file;
  EXPECT_EQ(enc.encode(options(YALO_ENCODE_PHOTO), &odd, nullptr, file), YALO_ERROR_ARGUMENT);
  yalo_encode_options o = options(YALO_ENCODE_PHOTO);
  set_from_c(o.kind, 9);
  EXPECT_EQ(enc.encode(o, &px.p, nullptr, file), YALO_ERROR_ARGUMENT);
}

} // namespace
