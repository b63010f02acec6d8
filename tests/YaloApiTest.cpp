// The C interface's decoding half: each call's road and failures, renders
// against the converter's output, incremental feeding, read callbacks,
// damaged input and the handle's limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "PageFixtures.h"
#include "ProcessRunner.h"
#include "yalo/yalo.h"

namespace {

// EXAMPLES_DIR is a macro the build supplies. The slash is added here, so a bare file name can be
// appended directly.
const std::string examples = std::string(EXAMPLES_DIR) + "/";
const char *const sample_names[] = {"sample.yalo", "text.yalo", "photo.yalo", "gray.yalo"};

Bytes read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Reads each file once and keeps it for the whole run. The reference stays good while other names
// are added, because a std::map does not move its elements, and all_files() relies on this when it
// stores pointers. A file that came back empty is read again at the next call.
const Bytes &sample(const std::string &name) {
  static std::map<std::string, Bytes> files;
  Bytes &b = files[name];
  if (b.empty())
    b = read_file(examples + name);
  return b;
}

// The result is four bytes longer than the input, so every offset in the file moves by 4.
// chunk_ends() counts on these bytes being there.
Bytes with_magic(const Bytes &file) {
  Bytes b(4 + file.size());
  std::memcpy(b.data(), "ZOKR", 4);
  std::copy(file.begin(), file.end(), b.begin() + 4);
  return b;
}

// Pages made by our encoders, small enough to be cut at every byte, with
// the leading magic that real files carry.
struct OurPages {
  // These are complete files with the magic in front. photo_chunks keeps the bare pieces of the
  // photo, so that a test can build the file of just the first few.
  Bytes compound, bilevel, photo, gray;
  std::vector<Bytes> photo_chunks;
  OurPages() {
    PageLayers p;
    p.width = 150;
    p.height = 200;
    p.mask = text_mask(150, 200);
    // The background is a third of the page each way, rounded up: 150 / 3 = 50 and 200 / 3 gives
    // 67. The foreground colours below are a twelfth, 13 x 17.
    p.bg = iw_chunks(*picture(50, 67), {40, 30});
    p.fg = iw_chunks(*uniform(13, 17, GPixel{90, 40, 200}), {100})[0];
    compound = with_magic(page_file(p));
    // The same layers serve twice: with both colour layers emptied, only the mask is left and
    // page_file() makes the bilevel page. The compound page must therefore be built before this
    // line.
    p.bg.clear();
    p.fg.clear();
    bilevel = with_magic(page_file(p));
    photo_chunks = iw_chunks(*picture(120, 90, 5), {40, 20, 20});
    photo = with_magic(photo_file(photo_chunks, false));
    gray = with_magic(photo_file(iw_chunks(*picture(97, 61, 6), {50, 30}, true), true));
  }
  // The pointers lead into this object, so they are good only while it lives. our_pages() returns
  // a static one, which lasts for the whole run.
  std::vector<std::pair<const char *, const Bytes *>> all() const {
    return {{"our compound", &compound}, {"our bilevel", &bilevel}, {"our photo", &photo},
            {"our gray", &gray}};
  }
};

// Built at the first call, so the encoders run once, and only if some test asks for these pages.
const OurPages &our_pages() {
  static OurPages p;
  return p;
}

// A decoder that goes away with the test.
struct Decoder {
  yalo_decoder *d = nullptr;
  // A failed creation is recorded without ending the test, since gtest's fatal assertions cannot
  // be used in a constructor. d then keeps whatever the call left in it.
  Decoder() { EXPECT_EQ(yalo_decoder_create(&d), YALO_OK); }
  // Creates the handle through the default constructor first, then decodes. A decode failure is
  // only recorded and the object still exists, so the checks after it in the test run too.
  explicit Decoder(const Bytes &file) : Decoder() {
    EXPECT_EQ(yalo_decode_memory(d, file.data(), file.size()), YALO_OK) << message();
  }
  ~Decoder() { yalo_decoder_destroy(d); }
  Decoder(const Decoder &) = delete;
  Decoder &operator=(const Decoder &) = delete;
  // Lets a Decoder be passed straight to the C functions. Ownership stays here, so the handle must
  // not be destroyed by the caller or used after the Decoder is gone.
  operator yalo_decoder *() const { return d; }
  std::string message() const { return yalo_decoder_error_message(d); }
  std::string location() const { return yalo_decoder_error_location(d); }
};

// A failure leaves its two lines; a success leaves none.
#define EXPECT_FAILS(dec, call, status)                                                        \
  do {                                                                                         \
    EXPECT_EQ((call), (status)) << #call;                                                      \
    EXPECT_NE((dec).message(), "") << #call;                                                   \
    EXPECT_NE((dec).location(), "") << #call;                                                  \
  } while (0)
// The call is evaluated once, in the first check, and the two texts are read after it. dec has to
// be the Decoder whose handle the call uses, or the texts of another handle are checked.
#define EXPECT_SUCCEEDS(dec, call)                                                             \
  do {                                                                                         \
    EXPECT_EQ((call), YALO_OK) << #call << ": " << (dec).message();                           \
    EXPECT_EQ((dec).message(), "") << #call;                                                   \
    EXPECT_EQ((dec).location(), "") << #call;                                                  \
  } while (0)

// Starts from the library's own defaults, so a test names only the fields it is about.
yalo_request request(yalo_format format = YALO_FORMAT_AUTO) {
  yalo_request r;
  yalo_request_init(&r);
  r.format = format;
  return r;
}

yalo_request reduced(int n, yalo_mode mode = YALO_MODE_PAGE) {
  yalo_request r = request();
  r.reduction = n;
  r.mode = mode;
  return r;
}

// Fills buffers before a render, so a changed byte shows a write. A stray write that happens to
// store this same value goes unnoticed.
const unsigned char guard_byte = 0xA5;
const size_t guard = 64;

// A render into a buffer with guard bytes before and after it, and rows
// `extra` bytes wider than the image's; the bytes outside the rows must
// stay as they were.
struct Rendered {
  // Starts as a failure, so a result that no call has filled in cannot pass for a good render.
  yalo_status status = YALO_ERROR_STATE;
  yalo_image image{};
  Bytes rows;  // min_stride bytes per row, packed
};

// Asks yalo_render_info for the size, renders into a buffer of exactly that size, checks the
// surroundings and packs the rows. Most tests get their pixels here. If the size query fails,
// yalo_render is not called and the caller sees the query's status; either failure must have left
// a message.
Rendered render(yalo_decoder *d, const yalo_request &req, size_t extra = 0) {
  Rendered out;
  yalo_image info;
  out.status = yalo_render_info(d, &req, &info);
  if (out.status != YALO_OK) {
    EXPECT_NE(std::string(yalo_decoder_error_message(d)), "");
    return out;
  }
  const size_t stride = info.min_stride + extra;
  // The last row carries no padding, so this is the smallest size that fits. With min_stride 10,
  // extra 13 and height 3, the stride is 23 and the size 2 * 23 + 10 = 56.
  const size_t size = size_t(info.height - 1) * stride + info.min_stride;
  Bytes buffer(size + 2 * guard, guard_byte);
  out.status = yalo_render(d, &req, buffer.data() + guard, size, stride, &out.image);
  size_t outside = 0;
  for (size_t i = 0; i < buffer.size(); i++) {
    // In the leading guard this subtraction wraps to a huge number, which is why in_row tests i >=
    // guard first. With stride 23 and min_stride 10, at = 12 is padding and must be untouched,
    // while at = 23 is the first byte of the second row.
    const size_t at = i - guard;
    const bool in_row = i >= guard && at < size && at % stride < info.min_stride;
    if (!in_row && buffer[i] != guard_byte)
      outside++;
  }
  // Checked before the status, so a render that fails halfway is also held to staying inside its
  // rows.
  EXPECT_EQ(outside, 0u) << "bytes written outside the rows";
  if (out.status != YALO_OK) {
    EXPECT_NE(std::string(yalo_decoder_error_message(d)), "");
    return out;
  }
  EXPECT_EQ(out.image.width, info.width);
  EXPECT_EQ(out.image.height, info.height);
  EXPECT_EQ(out.image.format, info.format);
  EXPECT_EQ(out.image.maxval, info.maxval);
  EXPECT_EQ(out.image.min_stride, info.min_stride);
  // Dropping the padding makes renders with different strides comparable byte for byte.
  for (int y = 0; y < info.height; y++) {
    const unsigned char *row = buffer.data() + guard + size_t(y) * stride;
    out.rows.insert(out.rows.end(), row, row + info.min_stride);
  }
  return out;
}

// ---- The converter's output

struct Pnm {
  // Stays 0 when the text does not begin as a PNM file, with an empty body.
  char type = 0;  // '4', '5' or '6'
  int width = 0, height = 0, maxval = 1;
  Bytes body;
};

// Takes the header apart by hand. For "P6\n163 163\n255\n" the numbers are 163, 163 and 255, and
// the body starts at byte 15. Comments in the header are not understood.
Pnm parse_pnm(const std::string &s) {
  Pnm p;
  if (s.size() < 3 || s[0] != 'P')
    return p;
  size_t at = 2;
  auto number = [&]() {
    while (at < s.size() && std::isspace((unsigned char)s[at]))
      at++;
    int v = 0;
    while (at < s.size() && std::isdigit((unsigned char)s[at]))
      v = v * 10 + (s[at++] - '0');
    return v;
  };
  p.width = number();
  p.height = number();
  // A P4 header has no maximum value. Reading a number there would take raster bytes for white
  // space or digits, so maxval keeps its default of 1.
  if (s[1] != '4')
    p.maxval = number();
  at++;  // the one blank before the raster
  p.type = s[1];
  p.body.assign(s.begin() + long(at), s.end());
  return p;
}

// Puts the options first, then the input file, then "-" so that the image arrives in the result's
// out. The child runs in /tmp, so a relative file path would be looked up from there.
ProcessResult yalotopnm(const std::vector<std::string> &args, const std::string &file) {
  std::vector<std::string> a = args;
  a.push_back(file);
  a.push_back("-");
  return run_process(YALOTOPNM_BIN, a, "/tmp");
}

// A request as the converter's options say it, the segment given as the
// converter counts it (from the bottom) and turned for the interface.
struct Case {
  const char *file;
  std::vector<std::string> args;
  yalo_request req;
  // A seg_w of 0 means the case has no segment. The four numbers are kept apart from req because
  // the conversion to a top-based y needs the image height, which place_segment() finds later.
  int seg_w = 0, seg_h = 0, seg_x = 0, seg_y = 0;
};

Case make_case(const char *file, std::vector<std::string> args, yalo_request req) {
  return Case{file, args, req};
}

// Appends the option in the converter's form: 150, 100, 37, 45 becomes "150x100+37+45". The
// request itself still asks for the whole image when this returns.
Case segment_case(const char *file, yalo_request req, std::vector<std::string> args, int w, int h,
                  int x, int y) {
  args.push_back("-segment");
  args.push_back(std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" +
                 std::to_string(y));
  Case c{file, args, req, w, h, x, y};
  return c;
}

// Sets the scale alone. A request that also had a reduction would be refused, as
// BadRequestsAndLimits expects.
yalo_request scaled(double s) {
  yalo_request r = request();
  r.scale = s;
  return r;
}

yalo_request sized(int w, int h) {
  yalo_request r = request();
  r.width = w;
  r.height = h;
  return r;
}

yalo_request mode(yalo_mode m) {
  yalo_request r = request();
  r.mode = m;
  return r;
}

// Ten requests for each of the four samples, then five more on chosen files: 45 cases. Some ask a
// file for a layer it does not have; there the test compares the failures instead of the pixels.
std::vector<Case> converter_cases() {
  std::vector<Case> cases;
  for (const char *f : sample_names) {
    cases.push_back(make_case(f, {}, request()));
    cases.push_back(make_case(f, {"-1"}, reduced(1)));
    cases.push_back(make_case(f, {"-2"}, reduced(2)));
    cases.push_back(make_case(f, {"-3"}, reduced(3)));
    cases.push_back(make_case(f, {"-scale", "50"}, scaled(50)));
    cases.push_back(make_case(f, {"-size", "400x300"}, sized(400, 300)));
    // x = 37 is not a multiple of 8, so where the render is bilevel the segment's first pixel lies
    // inside a byte of the full row and the bits have to be shifted.
    cases.push_back(segment_case(f, request(), {}, 150, 100, 37, 45));
    cases.push_back(make_case(f, {"-black"}, mode(YALO_MODE_MASK)));
    cases.push_back(make_case(f, {"-foreground"}, mode(YALO_MODE_FOREGROUND)));
    cases.push_back(make_case(f, {"-background"}, mode(YALO_MODE_BACKGROUND)));
  }
  cases.push_back(segment_case("sample.yalo", reduced(1), {"-1"}, 333, 211, 1001, 2003));
  // Both ends fall inside a byte in this bilevel render: 13 is 8 + 5, and 301 pixels are 37 full
  // bytes and 5 bits. The unused bits of the last byte must match the converter's as well.
  cases.push_back(segment_case("text.yalo", reduced(1), {"-1"}, 301, 97, 13, 3001));
  // This segment touches two edges of the 2541 pixel wide page: 2477 + 64 = 2541 is the right
  // edge, and y = 0 is the bottom row.
  cases.push_back(segment_case("sample.yalo", reduced(1, YALO_MODE_MASK), {"-1", "-black"}, 64, 65,
                               2477, 0));
  cases.push_back(make_case("sample.yalo", {"-4", "-black"}, reduced(4, YALO_MODE_MASK)));
  cases.push_back(make_case("sample.yalo", {"-2", "-foreground"}, reduced(2, YALO_MODE_FOREGROUND)));
  return cases;
}

// Spells the case as a command line, so a failing one can be repeated by hand with the converter.
std::string name(const Case &c) {
  std::string s = c.file;
  for (const auto &a : c.args)
    s += " " + a;
  return s;
}

// Where the segment goes in the interface's terms: y from the top.
bool place_segment(yalo_decoder *d, Case &c) {
  if (!c.seg_w)
    return true;
  // The request has no segment yet, so the query gives the height of the whole image at this
  // scale, which the flip below needs.
  yalo_request whole = c.req;
  yalo_image all;
  if (yalo_render_info(d, &whole, &all) != YALO_OK)
    return false;
  c.req.segment_x = c.seg_x;
  // The converter measures up from the bottom edge to the segment's lower edge, the interface down
  // from the top to its upper edge. In an image 1096 rows high, a segment of 100 rows at 45 from
  // the bottom starts at 1096 - 45 - 100 = 951.
  c.req.segment_y = all.height - c.seg_y - c.seg_h;
  c.req.segment_width = c.seg_w;
  c.req.segment_height = c.seg_h;
  return true;
}

// Any type other than '4' and '5' counts as colour, and that includes the 0 of a text parse_pnm()
// could not read.
yalo_format pnm_format(char type) {
  return type == '4' ? YALO_FORMAT_BILEVEL : type == '5' ? YALO_FORMAT_GRAY8 : YALO_FORMAT_RGB8;
}

TEST(YaloApi, RendersAreTheConvertersOutput) {
  // The case is taken by value because place_segment() writes the segment into its request.
  for (Case c : converter_cases()) {
    SCOPED_TRACE(name(c));
    Decoder d(sample(c.file));
    ASSERT_TRUE(place_segment(d, c));
    const ProcessResult conv = yalotopnm(c.args, examples + c.file);
    const Rendered r = render(d, c.req);
    // A converter failure is not a test failure here: the library has to refuse the same request
    // for the same reason. The render must be the last call on d before this, since a later
    // success would clear the message compared below.
    if (conv.status != 0) {
      // The page has nothing for the request: the converter's two lines.
      EXPECT_EQ(r.status, YALO_ERROR_NOTHING);
      // The location text brings its own parentheses, so it is put between the stars and the words
      // as it is.
      EXPECT_EQ(conv.err, "*** " + d.message() + "\n*** " + d.location() +
                              " Exception while executing YALOTOPNM\n");
      continue;
    }
    ASSERT_EQ(r.status, YALO_OK) << d.message();
    const Pnm pnm = parse_pnm(conv.out);
    EXPECT_EQ(r.image.format, pnm_format(pnm.type));
    EXPECT_EQ(r.image.width, pnm.width);
    EXPECT_EQ(r.image.height, pnm.height);
    // A bilevel PNM states no maximum, so the 1 in pnm.maxval is only parse_pnm()'s default and
    // says nothing about the library's value.
    if (pnm.type != '4') {
      EXPECT_EQ(r.image.maxval, pnm.maxval);
    }
    // Compared inside EXPECT_TRUE so that a difference does not print two whole rasters.
    EXPECT_TRUE(r.rows == pnm.body) << "rows differ";
    // The same rectangle is asked for again, counted from the bottom as the converter does. This
    // checks the library's own flip against the one done in place_segment().
    if (c.seg_w) {
      // The converter's own corner.
      yalo_request bottom = c.req;
      bottom.segment_from_bottom = 1;
      bottom.segment_y = c.seg_y;
      EXPECT_TRUE(render(d, bottom).rows == pnm.body) << "rows differ, from the bottom";
    }
  }
}

// ---- Other formats, from the AUTO render by hand

struct Rgb {
  int r, g, b;
  // False for bilevel and gray sources, where r, g and b are equal. A conversion to gray must then
  // be exact, while a colour source is allowed a rounding difference.
  bool colour;
};

// Reads one pixel of a packed render as 0 to 255 values. It serves as the independent reference
// for the library's conversions, so it must not call the library.
Rgb pixel(const Rendered &src, int x, int y) {
  const unsigned char *row = src.rows.data() + size_t(y) * src.image.min_stride;
  switch (src.image.format) {
  case YALO_FORMAT_BILEVEL: {
    // The leftmost pixel is the highest bit and a set bit is black. For x = 10 the byte is row[1]
    // and the shift is 7 - 2 = 5.
    const int v = (row[x >> 3] >> (7 - (x & 7))) & 1 ? 0 : 255;
    return {v, v, v, false};
  }
  case YALO_FORMAT_GRAY8: {
    // Gray levels run from 0 to maxval and are stretched to 255 with rounding. With maxval 9,
    // level 4 gives 4 * 255 / 9 = 113.3, so 113.
    const int v = int(std::lround(row[x] * 255.0 / src.image.maxval));
    return {v, v, v, false};
  }
  // Reads three bytes a pixel, so a four-byte RGBA render must not be passed in.
  default: {
    const unsigned char *p = row + 3 * x;
    return {p[0], p[1], p[2], true};
  }
  }
}

TEST(YaloApi, FormatsAreTheAutoRenderConverted) {
  struct FormatCase {
    const char *file;
    yalo_request req;
  };
  const FormatCase cases[] = {
      {"sample.yalo", request()},                     // colour
      {"text.yalo", reduced(1)},                      // bilevel
      {"text.yalo", request()},                       // gray, 10 levels
      {"sample.yalo", reduced(2, YALO_MODE_MASK)},    // gray, 5 levels
      {"gray.yalo", reduced(2)},
  };
  for (const FormatCase &c : cases) {
    Decoder d(sample(c.file));
    const Rendered src = render(d, c.req);
    ASSERT_EQ(src.status, YALO_OK) << c.file;
    for (yalo_format f : {YALO_FORMAT_BILEVEL, YALO_FORMAT_GRAY8, YALO_FORMAT_RGB8, YALO_FORMAT_RGBA8}) {
      SCOPED_TRACE(std::string(c.file) + " as format " + std::to_string(int(f)));
      yalo_request req = c.req;
      req.format = f;
      // Only a source that is already bilevel can be given as bilevel. For others both the query
      // and the render must refuse, and the buffer must keep its fill.
      if (f == YALO_FORMAT_BILEVEL && src.image.format != YALO_FORMAT_BILEVEL) {
        yalo_image info;
        EXPECT_FAILS(d, yalo_render_info(d, &req, &info), YALO_ERROR_ARGUMENT);
        // At least four bytes for every pixel, so the format is the reason for the refusal and not
        // a lack of room.
        Bytes buffer(src.rows.size() * 4 + 2 * guard, guard_byte);
        EXPECT_FAILS(d, yalo_render(d, &req, buffer.data() + guard, src.rows.size() * 4,
                                    src.image.width * 4, nullptr), YALO_ERROR_ARGUMENT);
        EXPECT_EQ(Bytes(buffer.size(), guard_byte), buffer);
        continue;
      }
      // The 13 extra bytes a row put padding between the rows, where render() notices a converter
      // that writes past the end of a row.
      const Rendered out = render(d, req, 13);
      ASSERT_EQ(out.status, YALO_OK) << d.message();
      EXPECT_EQ(out.image.format, f);
      // A format asked for by name always uses the full range, even when the automatic render has
      // fewer gray levels and a smaller maxval.
      EXPECT_EQ(out.image.maxval, 255);
      ASSERT_EQ(out.image.width, src.image.width);
      ASSERT_EQ(out.image.height, src.image.height);
      if (f == YALO_FORMAT_BILEVEL) {
        EXPECT_TRUE(out.rows == src.rows);
        continue;
      }
      const int n = f == YALO_FORMAT_GRAY8 ? 1 : f == YALO_FORMAT_RGB8 ? 3 : 4;
      EXPECT_EQ(out.image.min_stride, size_t(n) * size_t(out.image.width));
      int wrong = 0;
      for (int y = 0; y < out.image.height; y++)
        for (int x = 0; x < out.image.width; x++) {
          const Rgb p = pixel(src, x, y);
          const unsigned char *q = out.rows.data() + size_t(y) * out.image.min_stride + n * x;
          if (n == 1) {
            // Colour to gray: luma, within rounding.
            const double luma = 0.299 * p.r + 0.587 * p.g + 0.114 * p.b;
            // Gray sources must come through unchanged. For colour the library may round its
            // weights in its own way, so a difference of up to one level from the formula is
            // accepted.
            if (p.colour ? std::fabs(q[0] - luma) > 1.0 : q[0] != p.r)
              wrong++;
          } else if (q[0] != p.r || q[1] != p.g || q[2] != p.b || (n == 4 && q[3] != 255)) {
            wrong++;
          }
        }
      EXPECT_EQ(wrong, 0);
    }
  }
}

// A buffer or stride too small is refused before anything is written.
TEST(YaloApi, SmallBuffersAreRefused) {
  // On this file the three requests give gray, bilevel and four-byte rows, so the size check is
  // tried with different row lengths.
  for (const yalo_request &req : {request(), reduced(1), request(YALO_FORMAT_RGBA8)}) {
    Decoder d(sample("text.yalo"));
    yalo_image info;
    ASSERT_EQ(yalo_render_info(d, &req, &info), YALO_OK);
    const size_t stride = info.min_stride + 5;
    // The exact minimum for this stride. One byte less must be refused, and the last call shows
    // that the minimum itself is enough.
    const size_t size = size_t(info.height - 1) * stride + info.min_stride;
    Bytes buffer(size + 2 * guard, guard_byte);
    EXPECT_FAILS(d, yalo_render(d, &req, buffer.data() + guard, size - 1, stride, nullptr),
                 YALO_ERROR_ARGUMENT);
    EXPECT_FAILS(d, yalo_render(d, &req, buffer.data() + guard, size, info.min_stride - 1, nullptr),
                 YALO_ERROR_ARGUMENT);
    EXPECT_FAILS(d, yalo_render(d, &req, buffer.data() + guard, 0, 0, nullptr), YALO_ERROR_ARGUMENT);
    EXPECT_EQ(Bytes(buffer.size(), guard_byte), buffer);
    // The earlier refusals do not spoil the handle, and a null image pointer is accepted when the
    // caller does not want the description.
    EXPECT_SUCCEEDS(d, yalo_render(d, &req, buffer.data() + guard, size, stride, nullptr));
  }
}

// ---- Calls and their failures

TEST(YaloApi, NullHandlesAndPointers) {
  // The first half passes no handle, so there is nowhere to keep a message and only the status can
  // be checked. The destroy, init and free calls return nothing: for them the test is that they
  // come back at all.
  EXPECT_EQ(yalo_decoder_create(nullptr), YALO_ERROR_ARGUMENT);
  yalo_decoder_destroy(nullptr);
  yalo_limits_init(nullptr);
  yalo_request_init(nullptr);
  yalo_free(nullptr);
  yalo_limits limits;
  yalo_limits_init(&limits);
  yalo_request req = request();
  yalo_info info;
  yalo_image image;
  unsigned char byte = 0;
  EXPECT_EQ(yalo_decoder_set_limits(nullptr, &limits), YALO_ERROR_ARGUMENT);
  // Without a handle the texts are empty strings, not null pointers, so a C caller can print them
  // without a test.
  EXPECT_STREQ(yalo_decoder_error_message(nullptr), "");
  EXPECT_STREQ(yalo_decoder_error_location(nullptr), "");
  EXPECT_EQ(yalo_decode_memory(nullptr, &byte, 1), YALO_ERROR_ARGUMENT);
  EXPECT_EQ(yalo_decode_callback(nullptr, [](void *, void *, size_t) -> long { return 0; }, nullptr),
            YALO_ERROR_ARGUMENT);
  EXPECT_EQ(yalo_decoder_feed(nullptr, &byte, 1), YALO_ERROR_ARGUMENT);
  EXPECT_EQ(yalo_decoder_finish(nullptr), YALO_ERROR_ARGUMENT);
  EXPECT_EQ(yalo_decoder_info(nullptr, &info), YALO_ERROR_ARGUMENT);
  ASSERT_NE(yalo_decoder_description(nullptr), nullptr);
  EXPECT_STREQ(yalo_decoder_description(nullptr), "");
  EXPECT_EQ(yalo_render_info(nullptr, &req, &image), YALO_ERROR_ARGUMENT);
  EXPECT_EQ(yalo_decode_stream(nullptr, nullptr), YALO_ERROR_ARGUMENT);
  yalo_row_sink sink = {};
  EXPECT_EQ(yalo_render_rows(nullptr, &req, &sink), YALO_ERROR_ARGUMENT);
  EXPECT_EQ(yalo_render(nullptr, &req, &byte, 1, 1, &image), YALO_ERROR_ARGUMENT);

  Decoder d(sample("photo.yalo"));
  EXPECT_FAILS(d, yalo_decoder_set_limits(d, nullptr), YALO_ERROR_ARGUMENT);
  EXPECT_FAILS(d, yalo_decode_memory(d, nullptr, 10), YALO_ERROR_ARGUMENT);
  EXPECT_FAILS(d, yalo_decode_callback(d, nullptr, nullptr), YALO_ERROR_ARGUMENT);
  // A good decode here puts a page in the handle again, so the calls that follow are refused for
  // their arguments and not for a missing page.
  EXPECT_SUCCEEDS(d, yalo_decode_memory(d, sample("photo.yalo").data(), sample("photo.yalo").size()));
  EXPECT_FAILS(d, yalo_decoder_info(d, nullptr), YALO_ERROR_ARGUMENT);
  EXPECT_FAILS(d, yalo_render_info(d, nullptr, &image), YALO_ERROR_ARGUMENT);
  EXPECT_FAILS(d, yalo_render_info(d, &req, nullptr), YALO_ERROR_ARGUMENT);
  EXPECT_FAILS(d, yalo_render_rows(d, &req, nullptr), YALO_ERROR_ARGUMENT);
  EXPECT_FAILS(d, yalo_render_rows(d, &req, &sink), YALO_ERROR_ARGUMENT);  // no row function
  EXPECT_FAILS(d, yalo_decode_stream(d, nullptr), YALO_ERROR_ARGUMENT);
  yalo_stream no_read = {};
  EXPECT_FAILS(d, yalo_decode_stream(d, &no_read), YALO_ERROR_ARGUMENT);
  EXPECT_FAILS(d, yalo_render(d, nullptr, &byte, 1, 1, &image), YALO_ERROR_ARGUMENT);
  EXPECT_FAILS(d, yalo_render(d, &req, nullptr, 1 << 20, 4096, &image), YALO_ERROR_ARGUMENT);
  Decoder f;
  EXPECT_FAILS(f, yalo_decoder_feed(f, nullptr, 3), YALO_ERROR_ARGUMENT);
}

// A handle that has been given nothing answers with the state error. Once some bytes have been fed
// the answer is that more data is needed, which FeedingGivesTheWholeFilesPage checks.
TEST(YaloApi, CallsOutOfOrder) {
  Decoder d;
  yalo_request req = request();
  yalo_info info;
  yalo_image image;
  unsigned char buffer[16];
  EXPECT_FAILS(d, yalo_render(d, &req, buffer, sizeof buffer, 4, &image), YALO_ERROR_STATE);
  EXPECT_FAILS(d, yalo_render_info(d, &req, &image), YALO_ERROR_STATE);
  EXPECT_FAILS(d, yalo_decoder_info(d, &info), YALO_ERROR_STATE);
  EXPECT_STREQ(yalo_decoder_description(d), "");
  EXPECT_FAILS(d, yalo_decoder_finish(d), YALO_ERROR_STATE);
}

// A request refused as an argument, by render_info and by render, with the
// buffer left as it was.
void expect_refused(const Decoder &d, const yalo_request &r) {
  yalo_image image;
  EXPECT_FAILS(d, yalo_render_info(d, &r, &image), YALO_ERROR_ARGUMENT);
  Bytes buffer(1 << 16, guard_byte);
  EXPECT_FAILS(d, yalo_render(d, &r, buffer.data(), buffer.size(), 1024, &image),
               YALO_ERROR_ARGUMENT);
  EXPECT_EQ(Bytes(buffer.size(), guard_byte), buffer);
}

TEST(YaloApi, BadRequestsAndLimits) {
  Decoder d(sample("sample.yalo"));  // 847 x 1096 at the default scale
  // Builds a request from the defaults and one change. The lambdas capture nothing, so they
  // convert to the plain function pointer this takes.
  auto with = [](void (*set)(yalo_request &)) {
    yalo_request r = request();
    set(r);
    return r;
  };
  // The two segments that leave the image do so by one pixel: 800 + 48 = 848 against a width of
  // 847, and 1090 + 7 = 1097 against a height of 1096.
  const yalo_request bad[] = {
      with([](yalo_request &r) { r.format = YALO_FORMAT_BILEVEL; }),
      with([](yalo_request &r) { r.scale = 50, r.reduction = 2; }),
      with([](yalo_request &r) { r.reduction = 2, r.width = 100, r.height = 100; }),
      with([](yalo_request &r) { r.scale = 1e12; }),
      with([](yalo_request &r) { r.segment_x = 800, r.segment_width = 48, r.segment_height = 10; }),
      with([](yalo_request &r) { r.segment_y = 1090, r.segment_width = 10, r.segment_height = 7; }),
      with([](yalo_request &r) { r.segment_x = -1, r.segment_width = 10, r.segment_height = 10; }),
      with([](yalo_request &r) { r.segment_width = -10, r.segment_height = 10; }),
  };
  for (const yalo_request &r : bad) {
    SCOPED_TRACE(&r - bad);
    expect_refused(d, r);
  }
  // The segment that just fits.
  yalo_request corner = request();
  // One pixel less each way than the refused ones: 800 + 47 = 847 and 1090 + 6 = 1096 end exactly
  // on the edges.
  corner.segment_x = 800, corner.segment_y = 1090, corner.segment_width = 47,
  corner.segment_height = 6;
  EXPECT_EQ(render(d, corner).status, YALO_OK);

  yalo_limits limits;
  yalo_limits_init(&limits);
  // Zeros are the defaults and refuse nothing by themselves: ThreadsGiveTheSameBytes renders full
  // pages with both size limits at 0.
  EXPECT_EQ(limits.max_pixels, 0);
  EXPECT_EQ(limits.max_memory, 0u);
  EXPECT_EQ(limits.threads, 0);
  // The plus turns each lambda into a function pointer, so the list has one element type. NaN is
  // tried because it compares false with everything, so a test for "less than zero" alone would
  // let it in.
  for (void (*set)(yalo_limits &) :
       {+[](yalo_limits &l) { l.threads = -1; }, +[](yalo_limits &l) { l.max_pixels = -1; },
        +[](yalo_limits &l) { l.max_pixels = std::nan(""); }}) {
    yalo_limits l = limits;
    set(l);
    EXPECT_FAILS(d, yalo_decoder_set_limits(d, &l), YALO_ERROR_ARGUMENT);
  }
  EXPECT_SUCCEEDS(d, yalo_decoder_set_limits(d, &limits));
}

// Every call that succeeds leaves no message of an earlier failure.
TEST(YaloApi, SuccessClearsTheLastFailure) {
  Decoder d(sample("photo.yalo"));
  yalo_request bad = request(YALO_FORMAT_BILEVEL), good = request();
  yalo_image image;
  yalo_info info;
  yalo_limits limits;
  yalo_limits_init(&limits);
  const Bytes &file = sample("photo.yalo");
  Bytes buffer(451 * 300 * 3);
  // A bilevel render of a colour photo is refused every time, which leaves a message for the next
  // call to clear. Each success below must follow its own failure, or its empty message would
  // prove nothing.
  auto fail = [&] { EXPECT_FAILS(d, yalo_render_info(d, &bad, &image), YALO_ERROR_ARGUMENT); };
  fail();
  EXPECT_SUCCEEDS(d, yalo_render_info(d, &good, &image));
  fail();
  EXPECT_SUCCEEDS(d, yalo_render(d, &good, buffer.data(), buffer.size(), 451 * 3, &image));
  fail();
  EXPECT_SUCCEEDS(d, yalo_decoder_info(d, &info));
  fail();
  EXPECT_SUCCEEDS(d, yalo_decoder_set_limits(d, &limits));
  fail();
  EXPECT_SUCCEEDS(d, yalo_decode_memory(d, file.data(), file.size()));
  fail();
  // Feeding is accepted on a handle that holds a page from memory and starts a new one. After
  // finish it is refused, as the next check but one shows.
  EXPECT_SUCCEEDS(d, yalo_decoder_feed(d, file.data(), file.size()));
  EXPECT_SUCCEEDS(d, yalo_decoder_finish(d));
  EXPECT_FAILS(d, yalo_decoder_feed(d, file.data(), 1), YALO_ERROR_STATE);
  EXPECT_SUCCEEDS(d, yalo_decoder_finish(d));  // again: nothing more to do
}

TEST(YaloApi, VersionAndStatusNames) {
  EXPECT_EQ(yalo_version(), YALO_VERSION);
  EXPECT_EQ(YALO_VERSION, 300);
  const std::string v = std::to_string(YALO_VERSION_MAJOR) + "." +
                        std::to_string(YALO_VERSION_MINOR) + "." +
                        std::to_string(YALO_VERSION_PATCH);
  EXPECT_EQ(std::string(yalo_version_string()), v);
  // A set, so two statuses sharing a name would make it smaller than the ten expected.
  std::set<std::string> names;
  for (int s = YALO_OK; s <= YALO_ERROR_CALLBACK; s++) {
    const char *n = yalo_status_name(yalo_status(s));
    ASSERT_NE(n, nullptr);
    EXPECT_NE(std::string(n), "");
    names.insert(n);
  }
  EXPECT_EQ(names.size(), 10u);
  EXPECT_STREQ(yalo_status_name(YALO_ERROR_FORMAT), "format error");
}

// A C caller may put any int in an enum field: an unknown one is refused.
// The value is stored as C would store it, never loaded here as the enum.
template <class E> void set_from_c(E &field, int v) {
  static_assert(sizeof(E) == sizeof(int), "C enums are ints here");
  std::memcpy(&field, &v, sizeof v);
}

// (An unknown status's name is asked for from C, in api_c_test.)
TEST(YaloApi, UnknownValuesFromC) {
  Decoder d(sample("photo.yalo"));
  yalo_request bad[5];
  // All five start as good requests and each gets one unknown value below, so no refusal can be
  // due to another field.
  for (yalo_request &r : bad)
    r = request();
  set_from_c(bad[0].mode, 7);
  set_from_c(bad[1].mode, -1);
  set_from_c(bad[2].format, 9);
  set_from_c(bad[3].format, -1);
  set_from_c(bad[4].scaling, 9);
  for (const yalo_request &r : bad) {
    SCOPED_TRACE(&r - bad);
    expect_refused(d, r);
  }
}

// ---- Page information

TEST(YaloApi, InfoAndDescription) {
  struct Expect {
    const char *file;
    yalo_kind kind;
    int width, height, dpi;
    unsigned layers;
    int chunks;
  };
  const unsigned all = YALO_LAYER_MASK | YALO_LAYER_FOREGROUND | YALO_LAYER_BACKGROUND;
  const Expect cases[] = {
      {"sample.yalo", YALO_KIND_COMPOUND, 2541, 3288, 300, all, 6},
      {"text.yalo", YALO_KIND_BILEVEL, 2541, 3288, 300, YALO_LAYER_MASK, 2},
      {"photo.yalo", YALO_KIND_PHOTO, 451, 300, 100, YALO_LAYER_BACKGROUND, 3},
      {"gray.yalo", YALO_KIND_PHOTO, 512, 512, 100, YALO_LAYER_BACKGROUND, 3},
  };
  for (const Expect &e : cases) {
    SCOPED_TRACE(e.file);
    Decoder d(sample(e.file));
    yalo_info info;
    EXPECT_SUCCEEDS(d, yalo_decoder_info(d, &info));
    EXPECT_EQ(info.kind, e.kind);
    EXPECT_EQ(info.width, e.width);
    EXPECT_EQ(info.height, e.height);
    EXPECT_EQ(info.dpi, e.dpi);
    EXPECT_EQ(info.layers, e.layers);
    EXPECT_EQ(info.chunks, e.chunks);
    EXPECT_EQ(info.complete, 1);
    EXPECT_NEAR(info.gamma, 2.2, 1e-9);
    // The converter's -v text, up to its timings.
    const ProcessResult conv = yalotopnm({"-v"}, examples + e.file);
    ASSERT_EQ(conv.status, 0);
    // The timings differ from run to run, so only the text before them is compared. It has to
    // match the library's description to the last character.
    const size_t end = conv.err.find("Decoding time:");
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(std::string(yalo_decoder_description(d)), conv.err.substr(0, end));
  }
  // A file with no well-formed kind still decodes and says so.
  PageLayers p;
  p.width = 100;
  p.height = 80;
  p.bg = iw_chunks(*picture(34, 27), {30});  // a background with no mask
  Decoder d(page_file(p));
  yalo_info info;
  EXPECT_SUCCEEDS(d, yalo_decoder_info(d, &info));
  EXPECT_EQ(info.kind, YALO_KIND_MALFORMED);
  EXPECT_EQ(info.layers, YALO_LAYER_BACKGROUND);
}

// ---- Incremental decoding

// Where each chunk's data ends: after it has arrived the chunk counts.
std::vector<size_t> chunk_ends(const Bytes &file) {
  // Walks the chunk headers by itself, without the library, so the chunk counts the decoder
  // reports can be checked. The file must begin with the magic.
  std::vector<size_t> ends;
  auto be32 = [&](size_t at) {
    return size_t(file[at]) << 24 | size_t(file[at + 1]) << 16 | size_t(file[at + 2]) << 8 |
           file[at + 3];
  };
  // The first chunk header is at 16: four bytes of magic, then the outer FORM's name, length and
  // type of four bytes each.
  for (size_t at = 16; at + 8 <= file.size();) {
    const size_t length = be32(at + 4);
    // The end leaves out the padding byte, but the step to the next chunk includes it. A chunk at
    // 16 with 5 bytes of data ends at 29, and the next header is at 30.
    ends.push_back(at + 8 + length);
    at += 8 + length + (length & 1);
  }
  return ends;
}

std::vector<std::pair<std::string, const Bytes *>> all_files() {
  std::vector<std::pair<std::string, const Bytes *>> files;
  for (const char *n : sample_names)
    files.push_back({n, &sample(n)});
  for (const auto &p : our_pages().all())
    files.push_back({p.first, p.second});
  return files;
}

TEST(YaloApi, FeedingGivesTheWholeFilesPage) {
  for (const auto &f : all_files()) {
    SCOPED_TRACE(f.first);
    const Bytes &file = *f.second;
    Decoder whole(file);
    const Rendered want = render(whole, request());
    ASSERT_EQ(want.status, YALO_OK);
    const std::vector<size_t> ends = chunk_ends(file);
    // A fixed seed gives the same pieces in every run, so a failure can be repeated.
    std::mt19937 rng(17);
    for (int way = 0; way < 3; way++) {
      SCOPED_TRACE(way == 0 ? "whole" : way == 1 ? "byte by byte" : "random pieces");
      Decoder d;
      int last_chunks = 0;
      for (size_t at = 0; at < file.size();) {
        // The random pieces are 1 to 3000 bytes long, so one piece can end inside a header or
        // bring several chunks at once.
        size_t n = way == 0 ? file.size() : way == 1 ? 1 : 1 + rng() % 3000;
        n = std::min(n, file.size() - at);
        const yalo_status fed = yalo_decoder_feed(d, file.data() + at, n);
        at += n;
        yalo_info info;
        const yalo_status got = yalo_decoder_info(d, &info);
        // Until the first chunk is complete there is no page, and every question about it must say
        // that more data is needed. The feed call itself may say so too or report success.
        if (at < ends[0]) {
          EXPECT_TRUE(fed == YALO_OK || fed == YALO_ERROR_NEED_MORE_DATA) << at;
          EXPECT_EQ(got, YALO_ERROR_NEED_MORE_DATA) << at;
          yalo_request r = request();
          yalo_image image;
          EXPECT_EQ(yalo_render_info(d, &r, &image), YALO_ERROR_NEED_MORE_DATA) << at;
          unsigned char pixels[64];
          EXPECT_EQ(yalo_render(d, &r, pixels, sizeof pixels, 8, &image), YALO_ERROR_NEED_MORE_DATA);
          continue;
        }
        ASSERT_EQ(fed, YALO_OK) << at << ": " << d.message();
        ASSERT_EQ(got, YALO_OK) << at;
        // Counts the ends at or before the bytes delivered. With ends 30, 50 and 90, at = 50 gives
        // 2: a chunk counts as soon as its last data byte is in, without waiting for padding.
        const int arrived = int(std::upper_bound(ends.begin(), ends.end(), at) - ends.begin());
        EXPECT_EQ(info.chunks, arrived) << at;
        EXPECT_GE(info.chunks, last_chunks);
        // Holds even after the last byte, because only finish tells the decoder that nothing more
        // will come.
        EXPECT_EQ(info.complete, 0);
        last_chunks = info.chunks;
      }
      EXPECT_SUCCEEDS(d, yalo_decoder_finish(d));
      yalo_info info;
      ASSERT_EQ(yalo_decoder_info(d, &info), YALO_OK);
      EXPECT_EQ(info.complete, 1);
      EXPECT_EQ(info.chunks, int(ends.size()));
      const Rendered got = render(d, request());
      ASSERT_EQ(got.status, YALO_OK);
      EXPECT_TRUE(got.rows == want.rows);
      EXPECT_EQ(std::string(yalo_decoder_description(d)),
                std::string(yalo_decoder_description(whole)));
      unsigned char more = 0;
      EXPECT_FAILS(d, yalo_decoder_feed(d, &more, 1), YALO_ERROR_STATE);
    }
  }
}

// A photo refines chunk by chunk: after k chunks it is the file of those k.
TEST(YaloApi, PhotoRefinesChunkByChunk) {
  const OurPages &our = our_pages();
  Decoder d;
  const Bytes &file = our.photo;
  std::vector<Bytes> made;
  int shown = 0;
  // The pieces are small so that each chunk can be seen arriving on its own. If one step completed
  // two chunks, an image would be missed and the count of three below would fail.
  for (size_t at = 0; at < file.size(); at += 37) {
    yalo_decoder_feed(d, file.data() + at, std::min<size_t>(37, file.size() - at));
    yalo_info info;
    if (yalo_decoder_info(d, &info) != YALO_OK || info.chunks == shown)
      continue;
    shown = info.chunks;
    const Rendered got = render(d, request());
    ASSERT_EQ(got.status, YALO_OK) << shown;
    // A file with just the chunks received so far is the reference: a half-fed decoder must show
    // exactly what that shorter file shows.
    std::vector<Bytes> first(our.photo_chunks.begin(), our.photo_chunks.begin() + shown);
    Decoder prefix(with_magic(photo_file(first, false)));
    EXPECT_TRUE(got.rows == render(prefix, request()).rows) << shown;
    made.push_back(got.rows);
  }
  EXPECT_EQ(shown, 3);
  EXPECT_EQ(made.size(), 3u);
  // Shows that the chunks really changed the picture; otherwise the comparisons above could pass
  // with an image that never improves.
  EXPECT_TRUE(made[0] != made[2]);

  // The sample photo: a valid image of the whole size after each chunk.
  Decoder s;
  const Bytes &photo = sample("photo.yalo");
  Decoder whole(photo);
  shown = 0;
  Bytes last;
  for (size_t at = 0; at < photo.size(); at += 211) {
    yalo_decoder_feed(s, photo.data() + at, std::min<size_t>(211, photo.size() - at));
    yalo_info info;
    if (yalo_decoder_info(s, &info) != YALO_OK || info.chunks == shown)
      continue;
    shown = info.chunks;
    const Rendered got = render(s, reduced(1));
    ASSERT_EQ(got.status, YALO_OK) << shown;
    EXPECT_EQ(got.image.width, 451);
    EXPECT_EQ(got.image.height, 300);
    // last is empty on the first round and so differs from any image. Afterwards each chunk must
    // alter some pixel.
    EXPECT_TRUE(got.rows != last) << shown;
    last = got.rows;
  }
  EXPECT_EQ(shown, 3);
  EXPECT_TRUE(last == render(whole, reduced(1)).rows);
}

TEST(YaloApi, FeedingRefusesWhatIsNoPage) {
  Decoder d;
  const char gif[] = "GIF89a";
  // Six bytes are enough to tell that this is no page, so the feed must fail at once and not ask
  // for more data.
  EXPECT_FAILS(d, yalo_decoder_feed(d, gif, 6), YALO_ERROR_FORMAT);
  Decoder e;
  EXPECT_FAILS(e, yalo_decode_memory(e, gif, 6), YALO_ERROR_FORMAT);
  // An empty file handed over as a whole is a format error, since no more data can follow it.
  EXPECT_FAILS(e, yalo_decode_memory(e, gif, 0), YALO_ERROR_FORMAT);
}

// ---- Read callbacks

struct Source {
  const Bytes *file;
  // piece caps what one read returns, which makes every read short when it is below the size asked
  // for.
  size_t at = 0, piece = 1;
  long fail_at = -1;  // the read that starts here fails
};

long read_source(void *user, void *buffer, size_t size) {
  Source &s = *static_cast<Source *>(user);
  // Tests "at or past", because reads move in steps and may jump over the position. With piece 64
  // and fail_at 100, full reads at 0 and 64 succeed and the one at 128 fails.
  if (s.fail_at >= 0 && s.at >= size_t(s.fail_at))
    return -1;
  // At the end of the data n becomes 0, and returning 0 tells the decoder that the input is over.
  const size_t n = std::min({size, s.piece, s.file->size() - s.at});
  std::memcpy(buffer, s.file->data() + s.at, n);
  s.at += n;
  return long(n);
}

TEST(YaloApi, CallbackDecoding) {
  for (const auto &f : all_files()) {
    SCOPED_TRACE(f.first);
    Decoder whole(*f.second);
    yalo_info want, got;
    ASSERT_EQ(yalo_decoder_info(whole, &want), YALO_OK);
    const Bytes rows = render(whole, request()).rows;
    for (size_t piece : {size_t(1), size_t(7), size_t(1000)}) {
      Decoder d;
      Source src{f.second, 0, piece};
      EXPECT_SUCCEEDS(d, yalo_decode_callback(d, read_source, &src));
      EXPECT_TRUE(render(d, request()).rows == rows) << piece;
      ASSERT_EQ(yalo_decoder_info(d, &got), YALO_OK);
      EXPECT_EQ(got.chunks, want.chunks);
      EXPECT_EQ(got.complete, 1);
      EXPECT_EQ(got.kind, want.kind);
    }
    // One failure comes at the very first read and one after some data has arrived. Both must be
    // reported as an input error and not as a damaged or short file.
    for (long fail_at : {0L, 100L}) {
      Decoder d;
      Source src{f.second, 0, 64, fail_at};
      EXPECT_FAILS(d, yalo_decode_callback(d, read_source, &src), YALO_ERROR_IO);
    }
  }
}

// ---- Cut and damaged files

// Decodes and renders a file that may be broken: a status, a message with
// every failure, and nothing written outside the buffer.
void survive(const Bytes &file, const yalo_request &req) {
  Decoder d;
  // A damaged size may declare a huge page: the test keeps its buffers small.
  yalo_limits limits;
  yalo_limits_init(&limits);
  // render() allocates what the size query reports. With this limit a page of more than four
  // million pixels is refused in the query, before the test allocates a buffer for it.
  limits.max_pixels = 4e6;
  yalo_decoder_set_limits(d, &limits);
  const yalo_status s = yalo_decode_memory(d, file.data(), file.size());
  // Both outcomes are allowed, since a cut or altered file may still hold a usable page. Only a
  // failure without a message, a write outside the rows or a crash counts against it.
  if (s != YALO_OK) {
    EXPECT_NE(d.message(), "");
    return;
  }
  render(d, req);
}

TEST(YaloApi, CutFilesFailCleanly) {
  for (const auto &p : our_pages().all()) {
    SCOPED_TRACE(p.first);
    const Bytes &file = *p.second;
    for (size_t n = 0; n < file.size(); n++)
      survive(Bytes(file.begin(), file.begin() + long(n)), request());
  }
  for (const char *name : sample_names) {
    SCOPED_TRACE(name);
    const Bytes &file = sample(name);
    // The samples are too large to cut at every byte, so they are cut every 397 bytes and rendered
    // at a quarter of their size.
    for (size_t n = 0; n < file.size(); n += 397)
      survive(Bytes(file.begin(), file.begin() + long(n)), reduced(4));
  }
}

TEST(YaloApi, DamagedFilesFailCleanly) {
  std::mt19937 rng(2024);
  auto damaged = [&](const Bytes &file) {
    // Works on a copy, because the originals are shared by the other tests.
    Bytes b = file;
    // Changes one to four bytes. The value XORed in is 1 to 255, never 0, so every single hit
    // alters its byte.
    for (int k = 1 + int(rng() % 4); k > 0; k--)
      b[rng() % b.size()] ^= (unsigned char)(1 + rng() % 255);
    return b;
  };
  for (const auto &p : our_pages().all()) {
    SCOPED_TRACE(p.first);
    for (int i = 0; i < 150; i++)
      survive(damaged(*p.second), request());
  }
  for (const char *name : sample_names) {
    SCOPED_TRACE(name);
    for (int i = 0; i < 25; i++)
      survive(damaged(sample(name)), reduced(4));
  }
}

// A file without the leading magic decodes from memory, and so it feeds.
TEST(YaloApi, FeedingAFileWithoutTheMagic) {
  PageLayers p;
  p.width = 150;
  p.height = 200;
  p.mask = text_mask(150, 200);
  const Bytes file = page_file(p);
  Decoder whole(file);
  const Rendered want = render(whole, request());
  ASSERT_EQ(want.status, YALO_OK);
  Decoder d;
  for (size_t at = 0; at < file.size(); at += 50) {
    const yalo_status fed = yalo_decoder_feed(d, file.data() + at, std::min<size_t>(50, file.size() - at));
    // The first pieces may end before there is a page to show, so a request for more data is as
    // good as success here. Any other status fails the test.
    EXPECT_TRUE(fed == YALO_OK || fed == YALO_ERROR_NEED_MORE_DATA) << at << ": " << d.message();
  }
  EXPECT_SUCCEEDS(d, yalo_decoder_finish(d));
  EXPECT_TRUE(render(d, request()).rows == want.rows);
}

// ---- Streams with a seek

struct SeekSource {
  Source src;
  // Counts every call, also the failing ones, so a test can tell whether the decoder tried to seek
  // at all.
  int seeks = 0;
  bool seek_fails = false;
};

long read_seek_source(void *user, void *buffer, size_t size) {
  // The user pointer is a SeekSource, and read_source() expects a Source, so the inner one is
  // passed on.
  return read_source(&static_cast<SeekSource *>(user)->src, buffer, size);
}

int seek_source(void *user, long offset) {
  SeekSource &s = *static_cast<SeekSource *>(user);
  s.seeks++;
  // The offset counts from the start of the file. The position just behind the last byte is
  // allowed, and a read there returns 0.
  if (s.seek_fails || offset < 0 || size_t(offset) > s.src.file->size())
    return -1;
  s.src.at = size_t(offset);
  return 0;
}

TEST(YaloApi, StreamDecoding) {
  for (const char *name : sample_names) {
    SCOPED_TRACE(name);
    Decoder whole(sample(name));
    const Bytes rows = render(whole, request()).rows;
    // The seek function is optional. With or without it, the page and its description must be the
    // same.
    for (bool seekable : {false, true}) {
      SeekSource s{Source{&sample(name), 0, 333}};
      yalo_stream stream = {&s, read_seek_source, seekable ? seek_source : nullptr};
      Decoder d;
      EXPECT_SUCCEEDS(d, yalo_decode_stream(d, &stream));
      EXPECT_TRUE(render(d, request()).rows == rows) << seekable;
      EXPECT_EQ(std::string(yalo_decoder_description(d)),
                std::string(yalo_decoder_description(whole)));
    }
    // A failed seek is a failed read, if the decoder seeks at all.
    SeekSource s{Source{&sample(name), 0, 333}};
    s.seek_fails = true;
    yalo_stream stream = {&s, read_seek_source, seek_source};
    Decoder d;
    const yalo_status st = yalo_decode_stream(d, &stream);
    // Whether a decoder seeks is left open, so the status is checked only if it did.
    if (s.seeks) {
      EXPECT_EQ(st, YALO_ERROR_IO);
      EXPECT_NE(d.message(), "");
    }
    // Reads fail from byte 1000 on. The same handle is used again, so this also shows that a
    // stream can be decoded after an earlier attempt.
    SeekSource f{Source{&sample(name), 0, 333, 1000}};
    yalo_stream failing = {&f, read_seek_source, seek_source};
    EXPECT_FAILS(d, yalo_decode_stream(d, &failing), YALO_ERROR_IO);
  }
}

// ---- Views

// A view decodes the chunks that show in its box and stops there: the page
// is then the one the incremental decoder has after those chunks, at every
// size it is rendered, and whatever way the file comes.
TEST(YaloApi, ViewsDecodeTheChunksTheyShow) {
  // The default schedule's chunks end at slices 74, 89 and 99; a view
  // reduced r-fold needs 100 - 7 log2 r of them.
  const std::vector<Bytes> photo_chunks = iw_chunks(*picture(256, 192, 3), {74, 15, 10});
  const Bytes photo = with_magic(photo_file(photo_chunks, false));
  PageLayers p;
  p.width = 600;
  p.height = 450;
  p.mask = text_mask(600, 450);
  p.fg = iw_chunks(*uniform(50, 38, GPixel{90, 40, 200}), {100})[0];
  p.bg = iw_chunks(*picture(200, 150, 4), {74, 15, 10});
  const Bytes page = with_magic(page_file(p));
  PageLayers cut = p;

  struct Case {
    const char *what;
    bool is_page;
    int width, height;  // the box
    // By the rule above, half size needs 93 slices, so all three chunks. A quarter needs 86 and an
    // eighth 79, both within the 89 of two chunks. A sixteenth needs 72, within the first chunk's
    // 74. The page's background is already a third of its size, so a page reduced 12-fold reduces
    // the background only 4-fold and takes two chunks.
    int chunks;         // of the photo, or of the page's background
  } cases[] = {
      {"no box", false, 0, 0, 3},
      {"box as large as the photo", false, 256, 192, 3},
      {"half size", false, 128, 96, 3},
      {"a quarter", false, 64, 48, 2},
      {"an eighth", false, 32, 24, 2},
      {"a sixteenth", false, 16, 12, 1},
      {"a wide box: the height decides", false, 100, 12, 1},
      {"page in a third: its background whole", true, 200, 150, 3},
      {"page in a twelfth: background a quarter", true, 50, 38, 2},
      {"page in a 48th", true, 13, 10, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes &file = c.is_page ? page : photo;
    Bytes prefix;
    if (c.is_page) {
      // cut shares the mask and the colours with p and differs only in how many background chunks
      // it holds. p.bg must stay whole, since each case takes its first chunks from it.
      cut.bg.assign(p.bg.begin(), p.bg.begin() + c.chunks);
      prefix = with_magic(page_file(cut));
    } else {
      prefix = with_magic(photo_file({photo_chunks.begin(), photo_chunks.begin() + c.chunks}, false));
    }
    // The reference has no view set: it decodes a file that simply ends after the chunks expected
    // to be used.
    Decoder want(prefix);
    // A page has three other chunks besides its background: the information, the mask and the
    // foreground colours.
    const int total = c.is_page ? 3 + c.chunks : c.chunks;

    Decoder mem, fed, streamed;
    // The view is set before any data is given. A box of 0 x 0 is accepted and means no view,
    // although a single zero is refused at the end of this test.
    for (yalo_decoder *d : {mem.d, fed.d, streamed.d})
      EXPECT_EQ(yalo_decoder_set_view(d, c.width, c.height), YALO_OK);
    EXPECT_SUCCEEDS(mem, yalo_decode_memory(mem, file.data(), file.size()));
    for (size_t at = 0; at < file.size(); at += 97)
      yalo_decoder_feed(fed, file.data() + at, std::min<size_t>(97, file.size() - at));
    EXPECT_SUCCEEDS(fed, yalo_decoder_finish(fed));
    SeekSource src{Source{&file, 0, 4096}};
    yalo_stream stream = {&src, read_seek_source, seek_source};
    EXPECT_SUCCEEDS(streamed, yalo_decode_stream(streamed, &stream));
    // Nothing past the chunks the view needs is read.
    EXPECT_EQ(src.src.at < file.size(), c.chunks < 3);

    for (yalo_decoder *d : {mem.d, fed.d, streamed.d}) {
      yalo_info info;
      ASSERT_EQ(yalo_decoder_info(d, &info), YALO_OK);
      EXPECT_EQ(info.chunks, total);
      // A view that leaves chunks undecoded is not complete, even after the finish call.
      EXPECT_EQ(info.complete, c.chunks == 3 ? 1 : 0);
      yalo_request sized = request(YALO_FORMAT_RGB8);
      // Without a box there is no view size to ask for, so any small size will do, here 7 x 5.
      sized.width = c.width ? c.width : 7;
      sized.height = c.height ? c.height : 5;
      // The view's own size first: the slices it does not read are still
      // left then.
      for (const yalo_request &r : {sized, request(), reduced(1), reduced(4)})
        EXPECT_TRUE(render(d, r).rows == render(want, r).rows) << r.reduction << " " << r.width;
    }
  }

  // A page whose background comes before its mask: the view's later
  // background chunks are walked past undecoded, and the mask and the
  // foreground colours after them still read.
  {
    IFFWriter w;
    w.open_chunk("FORM:YALO");
    w.put_chunk("INFO", info_data(p.width, p.height));
    for (const Bytes &c : p.bg)
      w.put_chunk("BG44", c);
    w.put_chunk("Sjbz", jb2_encode_page(*p.mask));
    w.put_chunk("FG44", p.fg);
    w.close_chunk();
    const Bytes late_mask = with_magic(w.bytes());
    // The box of 50 x 38 is a twelfth of the page and needs two background chunks, so the
    // reference is the page with just those two.
    cut.bg.assign(p.bg.begin(), p.bg.begin() + 2);
    Decoder want(with_magic(page_file(cut)));
    Decoder d;
    EXPECT_SUCCEEDS(d, yalo_decoder_set_view(d, 50, 38));
    EXPECT_SUCCEEDS(d, yalo_decode_memory(d, late_mask.data(), late_mask.size()));
    yalo_info info;
    ASSERT_EQ(yalo_decoder_info(d, &info), YALO_OK);
    // The information, three background chunks, the mask and the colours make six: the background
    // chunk that was passed over is counted although it was not decoded.
    EXPECT_EQ(info.chunks, 6);
    EXPECT_EQ(info.complete, 0);
    EXPECT_EQ(info.layers, YALO_LAYER_MASK | YALO_LAYER_FOREGROUND | YALO_LAYER_BACKGROUND);
    EXPECT_NE(std::string(yalo_decoder_description(d)).find("not decoded for the view"), std::string::npos);
    for (const yalo_request &r : {request(), reduced(1), reduced(12)})
      EXPECT_TRUE(render(d, r).rows == render(want, r).rows) << r.reduction;
  }

  Decoder d;
  for (int wh : {-1, 0})
    EXPECT_FAILS(d, yalo_decoder_set_view(d, wh, 5), YALO_ERROR_ARGUMENT);
  EXPECT_FAILS(d, yalo_decoder_set_view(d, 5, -3), YALO_ERROR_ARGUMENT);
  EXPECT_EQ(yalo_decoder_set_view(nullptr, 5, 5), YALO_ERROR_ARGUMENT);
}

// ---- Scalings named explicitly

TEST(YaloApi, ExplicitScalings) {
  Decoder d(sample("sample.yalo"));
  // Fills in all the size fields at once, so the result shows which of them the named scaling uses
  // and that it ignores the others.
  auto with = [](yalo_scaling scaling, double scale, int reduction, int w, int h) {
    yalo_request r = request();
    r.scaling = scaling;
    r.scale = scale;
    r.reduction = reduction;
    r.width = w;
    r.height = h;
    return r;
  };
  const Rendered dflt = render(d, request()), two = render(d, reduced(2)),
                 small = render(d, sized(200, 150)), half = render(d, scaled(50));
  ASSERT_EQ(dflt.status, YALO_OK);
  // One set of values, 50 percent, reduction 2 and 200 x 150, must give four different renders by
  // the scaling alone. A scale that is not positive falls back to the default size.
  const struct {
    yalo_request req;
    const Rendered *want;
  } same[] = {
      {with(YALO_SCALING_DEFAULT, 50, 2, 200, 150), &dflt},
      {with(YALO_SCALING_SCALE, -5, 2, 200, 150), &dflt},
      {with(YALO_SCALING_SCALE, 50, 2, 200, 150), &half},
      {with(YALO_SCALING_REDUCTION, 50, 2, 200, 150), &two},
      {with(YALO_SCALING_SIZE, 50, 2, 200, 150), &small},
  };
  for (const auto &c : same) {
    const Rendered r = render(d, c.req);
    ASSERT_EQ(r.status, YALO_OK) << int(c.req.scaling) << ": " << d.message();
    EXPECT_EQ(r.image.width, c.want->image.width) << int(c.req.scaling);
    EXPECT_TRUE(r.rows == c.want->rows) << int(c.req.scaling);
  }
  // Unlike the scale, a reduction or size that is not positive is refused. In the second one the
  // reduction of 2 is usable but must not step in for the missing height.
  for (const yalo_request &r :
       {with(YALO_SCALING_REDUCTION, 0, 0, 0, 0), with(YALO_SCALING_SIZE, 0, 2, 200, 0),
        with(YALO_SCALING_SIZE, 0, 0, -1, 5)}) {
    SCOPED_TRACE(int(r.scaling));
    yalo_image image;
    EXPECT_FAILS(d, yalo_render_info(d, &r, &image), YALO_ERROR_ARGUMENT);
  }
}

// ---- Rows handed out one by one

struct RowCollector {
  // The decoder calls start, then row_at for each row, then finish and made. A row is written
  // after row_at has returned its address, so it can be collected only at the next call. The
  // counters and stop fields let a test check the order or break it off at a chosen point.
  yalo_image image{};
  Bytes rows, row;
  int next = 0, starts = 0, finishes = 0, rendered = 0;
  int stop_start = 0, stop_finish = 0, null_row_at = -1;
  bool in_order = true;

  void take() {
    // Empty at the first row and after finish, so nothing is added when no row is waiting.
    if (!row.empty())
      rows.insert(rows.end(), row.begin(), row.end());
  }
  static int start(void *u, const yalo_image *im) {
    RowCollector &c = *static_cast<RowCollector *>(u);
    c.image = *im;
    c.starts++;
    return c.stop_start;
  }
  static void *row_at(void *u, int y) {
    RowCollector &c = *static_cast<RowCollector *>(u);
    // Returns before next is updated, so next tells how many rows were handed out before the stop.
    if (y == c.null_row_at)
      return nullptr;
    c.in_order = c.in_order && y == c.next;
    c.next = y + 1;
    c.take();  // the row before is complete now
    // The fresh fill makes bytes the decoder leaves unwritten differ from the expected render. The
    // address is good until the next row is asked for.
    c.row.assign(c.image.min_stride, guard_byte);
    return c.row.data();
  }
  static int finish(void *u) {
    RowCollector &c = *static_cast<RowCollector *>(u);
    // The last row has no row_at call after it, so it is collected here. Clearing it keeps it from
    // being added twice.
    c.take();
    c.row.clear();
    c.finishes++;
    return c.stop_finish;
  }
  static void made(void *u) { static_cast<RowCollector *>(u)->rendered++; }
  // The sink holds the address of this collector, which must stay in place until the render is
  // over.
  yalo_row_sink sink() { return yalo_row_sink{this, start, row_at, finish, made}; }
};

TEST(YaloApi, RenderRowsGivesTheRender) {
  const struct {
    const char *file;
    yalo_request req;
  } cases[] = {
      {"sample.yalo", request()},          {"sample.yalo", reduced(1)},
      {"sample.yalo", request(YALO_FORMAT_GRAY8)}, {"text.yalo", reduced(1)},
      {"text.yalo", request(YALO_FORMAT_RGBA8)},   {"photo.yalo", reduced(2)},
  };
  for (const auto &c : cases) {
    Decoder d(sample(c.file));
    const Rendered want = render(d, c.req);
    ASSERT_EQ(want.status, YALO_OK);
    RowCollector rc;
    yalo_row_sink sink = rc.sink();
    EXPECT_SUCCEEDS(d, yalo_render_rows(d, &c.req, &sink));
    EXPECT_EQ(rc.starts, 1);
    EXPECT_EQ(rc.finishes, 1);
    EXPECT_EQ(rc.rendered, 1);
    EXPECT_TRUE(rc.in_order);
    EXPECT_EQ(rc.next, want.image.height);
    EXPECT_EQ(rc.image.format, want.image.format);
    EXPECT_EQ(rc.image.maxval, want.image.maxval);
    EXPECT_TRUE(rc.rows == want.rows) << c.file;
  }
  // The caller stops it at each point.
  Decoder d(sample("sample.yalo"));
  const yalo_request req = request();
  // Stops at the start, at row 10 and at the finish. The rows handed out are then 0, 10 and all
  // 1096, and each way must be reported as a callback error.
  for (int way = 0; way < 3; way++) {
    RowCollector rc;
    rc.stop_start = way == 0;
    rc.null_row_at = way == 1 ? 10 : -1;
    rc.stop_finish = way == 2;
    yalo_row_sink sink = rc.sink();
    SCOPED_TRACE(way);
    EXPECT_FAILS(d, yalo_render_rows(d, &req, &sink), YALO_ERROR_CALLBACK);
    EXPECT_EQ(rc.next, way == 0 ? 0 : way == 1 ? 10 : 1096);
  }
}

// ---- Limits

TEST(YaloApi, PixelLimitRefusesBeforeWriting) {
  Decoder d(sample("sample.yalo"));
  yalo_limits limits;
  yalo_limits_init(&limits);
  // One pixel less than the default image has: 847 * 1096 = 928312, so the limit is 928311.
  limits.max_pixels = 847.0 * 1096 - 1;
  ASSERT_EQ(yalo_decoder_set_limits(d, &limits), YALO_OK);
  const yalo_request req = request();
  yalo_image image;
  EXPECT_FAILS(d, yalo_render_info(d, &req, &image), YALO_ERROR_LIMIT);
  // Room for the full colour image, so the render is refused for the limit and not for the buffer.
  const size_t size = 847 * 3 * 1096;
  Bytes buffer(size, guard_byte);
  EXPECT_FAILS(d, yalo_render(d, &req, buffer.data(), size, 847 * 3, &image), YALO_ERROR_LIMIT);
  EXPECT_TRUE(buffer == Bytes(size, guard_byte));
  // A smaller request, or the limit met exactly, is made.
  EXPECT_EQ(render(d, reduced(4)).status, YALO_OK);
  // The limit is inclusive: exactly 928312 pixels are allowed. The new limit applies to the page
  // already decoded.
  limits.max_pixels = 847.0 * 1096;
  ASSERT_EQ(yalo_decoder_set_limits(d, &limits), YALO_OK);
  EXPECT_SUCCEEDS(d, yalo_render(d, &req, buffer.data(), size, 847 * 3, &image));
}

TEST(YaloApi, MemoryLimitRefusesALargeRender) {
  Decoder d(sample("sample.yalo"));
  yalo_limits limits;
  yalo_limits_init(&limits);
  limits.max_memory = 1 << 20;
  ASSERT_EQ(yalo_decoder_set_limits(d, &limits), YALO_OK);
  const yalo_request req = reduced(1);
  yalo_image image;
  // The size query still succeeds, because describing the image needs little memory. The limit of
  // 1 MiB is met only when the full-size render starts.
  ASSERT_EQ(yalo_render_info(d, &req, &image), YALO_OK);
  Bytes buffer(image.min_stride * size_t(image.height));
  EXPECT_FAILS(d, yalo_render(d, &req, buffer.data(), buffer.size(), image.min_stride, &image),
               YALO_ERROR_LIMIT);
}

TEST(YaloApi, ThreadsGiveTheSameBytes) {
  const struct {
    const char *file;
    yalo_request req;
  } cases[] = {
      {"sample.yalo", request()},
      {"sample.yalo", reduced(1)},
      {"sample.yalo", request(YALO_FORMAT_GRAY8)},
      {"sample.yalo", reduced(1, YALO_MODE_MASK)},
      {"sample.yalo", reduced(2, YALO_MODE_BACKGROUND)},
      {"text.yalo", reduced(1)},
      {"text.yalo", request(YALO_FORMAT_RGBA8)},
      {"gray.yalo", reduced(1)},
  };
  for (const auto &c : cases) {
    Decoder d(sample(c.file));
    // Rendered before the limits are set, so it uses the default number of threads and serves as
    // the reference.
    const Rendered one = render(d, c.req);
    ASSERT_EQ(one.status, YALO_OK) << c.file;
    yalo_limits limits;
    yalo_limits_init(&limits);
    limits.threads = 8;
    ASSERT_EQ(yalo_decoder_set_limits(d, &limits), YALO_OK);
    // The 3 padding bytes let render() notice a thread that writes past its rows, and packing
    // keeps the result comparable with the unpadded one.
    const Rendered many = render(d, c.req, 3);
    ASSERT_EQ(many.status, YALO_OK) << c.file;
    EXPECT_TRUE(many.rows == one.rows) << c.file;
  }
}

} // namespace
