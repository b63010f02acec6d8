// pnmtoyalo as a process: every file it makes goes back through yalotopnm and
// is compared with the image it came from.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// An image as the tests see it: rows top first, 1 (bitmap), 1 (gray) or 3
// (colour) bytes per pixel; bitmaps hold 1 for black.
struct Image {
  // The defaults describe an empty image. Once filled, px holds w * h * channels bytes, row by
  // row, with the channels of one pixel side by side.
  int w = 0, h = 0, channels = 1;
  bool bilevel = false;
  Bytes px;
  // No bounds are checked, so callers must keep x, y and c in range. With w = 4 and 3 channels,
  // at(1, 2, 1) reads px[(2 * 4 + 1) * 3 + 1] = px[28].
  unsigned char &at(int x, int y, int c = 0) { return px[(size_t(y) * w + x) * channels + c]; }
  unsigned char at(int x, int y, int c = 0) const { return px[(size_t(y) * w + x) * channels + c]; }
};

// Every sample starts at 0, which is white in a bitmap but black in a gray or colour image.
Image blank(int w, int h, int channels, bool bilevel = false) {
  Image im;
  im.w = w;
  im.h = h;
  im.channels = channels;
  im.bilevel = bilevel;
  im.px.assign(size_t(w) * h * channels, 0);
  return im;
}

// A file that cannot be opened gives an empty vector, not an error; parse_pnm and chunks then
// report the failure.
Bytes read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const Bytes &data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
}

void write_file(const std::string &path, const std::string &data) { write_file(path, Bytes(data.begin(), data.end())); }

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// Raw PNM (P4, P5, P6) or, with plain, P1, P2, P3.
std::string pnm(const Image &im, bool plain = false, int maxval = 255) {
  // The header carries a comment line, so each file made here also tests that the reader skips
  // comments.
  std::ostringstream s;
  // The plain formats are P1, P2 and P3 and the raw ones lie 3 higher: a colour image gives magic
  // 3, so "P3" when plain and "P6" when raw.
  int magic = im.bilevel ? 1 : im.channels == 1 ? 2 : 3;
  s << 'P' << (plain ? magic : magic + 3) << "\n# made by the test\n" << im.w << ' ' << im.h << '\n';
  // PBM has no maximum value in its header, so maxval is ignored for a bitmap.
  if (!im.bilevel)
    s << maxval << '\n';
  // Scales 0..255 to 0..maxval, rounding to nearest. At 255 the sample is unchanged; at 65535 it
  // is exactly v * 257, so 200 becomes 51400 and scaling back loses nothing.
  auto sample = [&](unsigned char v) { return (long(v) * maxval + 127) / 255; };
  for (int y = 0; y < im.h; y++) {
    // Raw PBM packs eight pixels in a byte, leftmost in the top bit, and starts each row on a new
    // byte. A row of 10 pixels takes 2 bytes, the last 6 bits left at 0.
    if (im.bilevel && !plain) {
      for (int x = 0; x < im.w; x += 8) {
        int byte = 0;
        for (int b = 0; b < 8; b++)
          if (x + b < im.w && im.at(x + b, y))
            byte |= 0x80 >> b;
        s.put(char(byte));
      }
      continue;
    }
    for (int x = 0; x < im.w; x++)
      for (int c = 0; c < im.channels; c++) {
        unsigned char v = im.at(x, y, c);
        // Only plain bitmaps get here, since raw ones left the loop body above. Their digits need
        // no separators, while plain samples do; raw samples above 8 bits go out as two bytes,
        // high byte first.
        if (im.bilevel)
          s << (v ? '1' : '0');
        else if (plain)
          s << sample(v) << ' ';
        else if (maxval > 255)
          s.put(char(sample(v) >> 8)).put(char(sample(v) & 255));
        else
          s.put(char(sample(v)));
      }
    if (plain)
      s << '\n';
  }
  return s.str();
}

// What yalotopnm writes: raw P4, P5 or P6, maxval 255.
Image parse_pnm(const Bytes &d) {
  Image im;
  size_t p = 2;
  // Skips white space, then reads decimal digits, moving p past them. It gives 0 if no digit is
  // there or the data has ended, and it does not know comment lines.
  auto number = [&]() {
    while (p < d.size() && std::isspace(d[p]))
      p++;
    int v = 0;
    while (p < d.size() && std::isdigit(d[p]))
      v = v * 10 + (d[p++] - '0');
    return v;
  };
  // A failed check is recorded without stopping the test, and the caller gets a 0 x 0 image to go
  // on with.
  if (d.size() < 2 || d[0] != 'P' || d[1] < '4' || d[1] > '6') {
    ADD_FAILURE() << "output is not a raw PNM image";
    return im;
  }
  char kind = char(d[1]);
  im.w = number();
  im.h = number();
  // The maximum value is read only to move p past it.
  if (kind != '4')
    number();
  // Exactly one white space byte ends the header. Skipping more would swallow pixel data when the
  // first samples happen to be 10 or 32.
  p++;
  im.bilevel = kind == '4';
  im.channels = kind == '6' ? 3 : 1;
  im.px.assign(size_t(im.w) * im.h * im.channels, 0);
  if (kind == '4') {
    // Rows are padded to whole bytes: a width of 10 gives 2. Pixel x = 9 is then in byte 1 of its
    // row, shifted down by 7 - 1 = 6.
    size_t rowbytes = (size_t(im.w) + 7) / 8;
    if (d.size() < p + rowbytes * im.h) {
      ADD_FAILURE() << "short PBM output";
      return im;
    }
    for (int y = 0; y < im.h; y++)
      for (int x = 0; x < im.w; x++)
        im.at(x, y) = (d[p + y * rowbytes + x / 8] >> (7 - x % 8)) & 1;
  } else {
    // The length is checked before the copy, which would otherwise read past the end of d. Bytes
    // after the last pixel are ignored.
    if (d.size() < p + im.px.size()) {
      ADD_FAILURE() << "short PNM output";
      return im;
    }
    std::copy(d.begin() + long(p), d.begin() + long(p + im.px.size()), im.px.begin());
  }
  return im;
}

// Peak signal-to-noise ratio over the pixels where `where` is set (all when
// null), every channel of a colour image counted.
double psnr(const Image &a, const Image &b, const Image *where = nullptr) {
  // The size and the channel count come from a, so b must be at least as large. A gray b is
  // compared with each channel of a; a gray a is compared with the first channel of b only.
  double se = 0;
  size_t n = 0;
  for (int y = 0; y < a.h; y++)
    for (int x = 0; x < a.w; x++) {
      if (where && !where->at(x, y))
        continue;
      for (int c = 0; c < a.channels; c++) {
        double e = double(a.at(x, y, c)) - double(b.at(x, y, b.channels == 1 ? 0 : c));
        se += e * e;
        n++;
      }
    }
  // Equal images would divide by zero, so they get 99, as does a mask that selects nothing. A
  // bound of 99 thus demands equality on small images: one sample off by 1 among 45 * 33 already
  // gives about 80 dB.
  if (n == 0 || se == 0)
    return 99.0;
  // The peak is 255 whatever the image holds. A mean squared error of 1 gives 48.1 dB, and ten
  // times that error gives 10 dB less.
  return 10.0 * std::log10(255.0 * 255.0 / (se / double(n)));
}

// Smooth photographic content: a few waves over a gradient.
Image photo(int w, int h, int channels) {
  Image im = blank(w, h, channels);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      for (int c = 0; c < channels; c++) {
        // Each channel has its own wavelength and phase, so the colour planes differ. The value
        // stays within 110 - 50 - 30 = 30 and 110 + 50 + 60 = 220, so clamping never flattens the
        // waves.
        double v = 110 + 50 * std::sin(x / (6.0 + c) + c) * std::cos(y / (5.0 + 2 * c)) + 60.0 * x / w -
                   30.0 * y / h;
        im.at(x, y, c) = (unsigned char)std::lround(std::fmin(255, std::fmax(0, v)));
      }
  return im;
}

// A bilevel page: strokes, dots and a frame, something of everything JB2 codes.
Image bilevel(int w, int h) {
  Image im = blank(w, h, 1, true);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      // The strokes repeat every 11 columns and 17 rows: an upright 2 wide and 12 high, with a bar
      // 7 wide at row 5. The dots have another period, so they make otherwise equal shapes differ.
      bool stroke = (x % 11 < 2 && y % 17 < 12) || (y % 17 == 5 && x % 11 < 7);
      bool dot = ((x * 7 + y * 13) % 29) == 0;
      bool frame = x == 0 || y == h - 1;
      im.at(x, y) = (stroke || dot || frame) ? 1 : 0;
    }
  return im;
}

// A page of coloured "text" (short bars in blocks of ink) over shaded paper,
// and the mask of exactly the ink.
struct Compound {
  // The three images have one size. page equals paper wherever mask is 0, and paper is also known
  // under the ink, so a test can check what the background holds there.
  Image page, mask, paper;
};

Compound compound(int w, int h) {
  Compound c{blank(w, h, 3), blank(w, h, 1, true), blank(w, h, 3)};
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      // The paper runs across 210..249 in red, 190..239 in green and 201..235 in blue, far lighter
      // than either ink in the channels where that ink is dark.
      unsigned char paper[3] = {(unsigned char)(210 + 40 * x / w), (unsigned char)(190 + 50 * y / h),
                                (unsigned char)(235 - 35 * x / w)};
      // Each cell of 14 x 24 pixels holds one H shape: two bars 2 wide and 16 high, joined by a
      // bar 2 rows high.
      int cx = x % 14, cy = y % 24;
      bool ink = (cy >= 4 && cy < 20 && (cx == 2 || cx == 3 || cx == 8 || cx == 9)) ||
                 (cy >= 10 && cy < 12 && cx >= 2 && cx < 10);
      // Keep a margin of bare paper, as pages have.
      ink = ink && x >= 6 && y >= 6 && x < w - 6 && y < h - 6;
      // The split is a multiple of 12 near the middle: w = 203 gives 12 * 8 = 96. Below a width of
      // 24 it is 0, so all ink is red.
      unsigned char blue[3] = {20, 30, 130}, red[3] = {160, 20, 20};
      // The ink changes colour at a cell boundary of the foreground layer.
      const unsigned char *colour = x < 12 * (w / 24) ? blue : red;
      for (int k = 0; k < 3; k++) {
        c.paper.at(x, y, k) = paper[k];
        c.page.at(x, y, k) = ink ? colour[k] : paper[k];
      }
      c.mask.at(x, y) = ink ? 1 : 0;
    }
  return c;
}

// status is the exit code, or -1 if the command did not exit normally; err is all it wrote to
// standard error.
struct Outcome {
  int status;
  std::string err;
};

// Each test works in a temporary directory of its own, made before it and deleted after it, so
// tests cannot see each other's files. Files are named relative to that directory and path() makes
// the full name.
class PnmToYalo : public ::testing::Test {
protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "pnmtoyalo.XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable buffer that ends in a
    // zero byte; the finished name is read back from there.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    ASSERT_NE(mkdtemp(buf.data()), nullptr);
    dir = buf.data();
  }
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

  std::string path(const std::string &name) const { return dir + "/" + name; }

  // The command goes through the shell, so args may hold redirections of standard input and
  // output. Standard error is taken here, into a file that the next run overwrites.
  Outcome run(const std::string &args) {
    std::string errfile = path("stderr.txt");
    std::string cmd = args + " 2>'" + errfile + "'";
    int st = std::system(cmd.c_str());
    Bytes err = read_file(errfile);
    return Outcome{WIFEXITED(st) ? WEXITSTATUS(st) : -1, std::string(err.begin(), err.end())};
  }
  // The options go in unquoted so that the shell splits them into words; a path among them needs
  // its own quotes. in and out are names inside the test directory.
  Outcome encode(const std::string &options, const std::string &in, const std::string &out) {
    return run(std::string(PNMTOYALO_BIN) + " " + options + " '" + path(in) + "' '" + path(out) + "'");
  }
  // Decodes with yalotopnm; ADD_FAILUREs if it does not succeed.
  Image decode(const std::string &options, const std::string &file) {
    std::string out = path("decoded.pnm");
    // Without this, a decoder that wrote nothing would leave the image of an earlier call to be
    // read as its result.
    std::remove(out.c_str());
    Outcome r = run(std::string(YALOTOPNM_BIN) + " " + options + " '" + path(file) + "' '" + out + "'");
    // An ASSERT cannot be used in a function that returns a value, so the test goes on and
    // parse_pnm has to cope with a missing file.
    EXPECT_EQ(r.status, 0) << r.err;
    return parse_pnm(read_file(out));
  }

  std::string dir;
};

// The chunks of an IFF file we made: the id of the outer FORM, then
// (id, data) of each chunk inside it.
struct Chunks {
  std::string form;
  // The chunks stand in file order, and an id may occur more than once.
  std::vector<std::pair<std::string, Bytes>> list;
  int count(const std::string &id) const {
    int n = 0;
    for (auto &c : list)
      n += c.first == id;
    return n;
  }
};

Chunks chunks(const Bytes &f) {
  Chunks out;
  // Reads a big-endian length without checking bounds, so each use comes after a test that the
  // bytes are there.
  auto be32 = [&](size_t p) { return (size_t(f[p]) << 24) | (size_t(f[p + 1]) << 16) | (size_t(f[p + 2]) << 8) | f[p + 3]; };
  size_t p = 0;
  // The FORM may follow a four-byte prefix, and every later position counts from p to allow for
  // it.
  if (f.size() >= 4 && std::string(f.begin(), f.begin() + 4) == "ZOKR")
    p = 4;
  if (f.size() < p + 12 || std::string(f.begin() + long(p), f.begin() + long(p) + 4) != "FORM") {
    ADD_FAILURE() << "not an IFF FORM";
    return out;
  }
  // The FORM length leaves out its own 8-byte header but counts the form id: a length of 100
  // without a prefix puts the end at 108.
  size_t end = p + 8 + be32(p + 4);
  EXPECT_EQ(end, f.size()) << "FORM length";
  out.form = std::string(f.begin() + long(p) + 8, f.begin() + long(p) + 12);
  p += 12;
  // The smaller limit matters when the FORM length is wrong, because the check above records that
  // and carries on.
  while (p + 8 <= std::min(end, f.size())) {
    std::string id(f.begin() + long(p), f.begin() + long(p) + 4);
    size_t n = be32(p + 4);
    // This must come before the data is copied, or a bad length would read past the end of f. The
    // chunks found so far are still returned.
    if (p + 8 + n > f.size()) {
      ADD_FAILURE() << "chunk overruns the file";
      break;
    }
    out.list.push_back({id, Bytes(f.begin() + long(p) + 8, f.begin() + long(p + 8 + n))});
    // Chunks start at even offsets, so odd data has a pad byte that its length does not count: 5
    // bytes of data move p by 8 + 5 + 1 = 14.
    p += 8 + n + (n & 1);
  }
  return out;
}

// ---- Bilevel pages: lossless

TEST_F(PnmToYalo, BilevelPagesComeBackExactly) {
  // The sizes include a single pixel, a single column, a single row, and widths just over a
  // multiple of 8 such as 33 and 257, where the last byte of a raw row holds one pixel.
  struct Case {
    int w, h;
    bool plain;
  } cases[] = {{1, 1, false}, {1, 57, false}, {61, 1, true}, {33, 17, true}, {203, 145, false}, {257, 64, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + (c.plain ? " plain" : " raw"));
    Image page = bilevel(c.w, c.h);
    write_file(path("page.pbm"), pnm(page, c.plain));
    Outcome r = encode("", "page.pbm", "page.yalo");
    ASSERT_EQ(r.status, 0) << r.err;
    Chunks ch = chunks(read_file(path("page.yalo")));
    EXPECT_EQ(ch.form, "YALO");
    // This must be fatal, since the next lines index the list.
    ASSERT_GE(ch.list.size(), 2u);
    EXPECT_EQ(ch.list[0].first, "INFO");
    EXPECT_EQ(ch.list[1].first, "Sjbz");
    EXPECT_EQ(ch.list.size(), 2u);
    // -1 asks for the page at full size, so its pixels can be compared one by one.
    Image back = decode("-1", "page.yalo");
    ASSERT_TRUE(back.bilevel);
    ASSERT_EQ(back.w, c.w);
    ASSERT_EQ(back.h, c.h);
    EXPECT_EQ(back.px, page.px);
  }
}

// A raw PBM row ends in whatever bits the writer left past the last column:
// they are no pixels, on a page or in a mask.
TEST_F(PnmToYalo, PbmFormsAndPadBitsMakeTheSameFile) {
  const int w = 37, h = 23, stride = (w + 7) / 8;
  auto padded = [&](const Image &im) {
    std::string raw = pnm(im);
    for (int y = 0; y < h; y++)
      raw[raw.size() - size_t(h - y) * stride + stride - 1] |= char((1 << (8 * stride - w)) - 1);
    return raw;
  };
  Image page = bilevel(w, h);
  write_file(path("page.pbm"), pnm(page));
  ASSERT_EQ(encode("", "page.pbm", "ref.yalo").status, 0);
  const Bytes ref = read_file(path("ref.yalo"));
  Compound c = compound(w, h);
  write_file(path("page.ppm"), pnm(c.page));
  write_file(path("mask.pbm"), pnm(c.mask));
  ASSERT_EQ(encode("-mask '" + path("mask.pbm") + "'", "page.ppm", "cref.yalo").status, 0);
  const Bytes compound_ref = read_file(path("cref.yalo"));

  write_file(path("form.pbm"), pnm(page, true));
  ASSERT_EQ(encode("", "form.pbm", "form.yalo").status, 0);
  EXPECT_EQ(read_file(path("form.yalo")), ref) << "plain";
  write_file(path("form.pbm"), padded(page));
  ASSERT_EQ(encode("", "form.pbm", "form.yalo").status, 0);
  EXPECT_EQ(read_file(path("form.yalo")), ref) << "pad bits set";
  write_file(path("mask.pbm"), padded(c.mask));
  ASSERT_EQ(encode("-mask '" + path("mask.pbm") + "'", "page.ppm", "form.yalo").status, 0);
  EXPECT_EQ(read_file(path("form.yalo")), compound_ref) << "mask with pad bits set";
  write_file(path("mask.pbm"), pnm(c.mask, true));
  ASSERT_EQ(encode("-mask '" + path("mask.pbm") + "'", "page.ppm", "form.yalo").status, 0);
  EXPECT_EQ(read_file(path("form.yalo")), compound_ref) << "plain mask";
}

TEST_F(PnmToYalo, InfoRecordCarriesSizeVersionAndDpi) {
  // Both sides exceed 255, so their high bytes are not zero and a wrong byte order would show.
  write_file(path("page.pbm"), pnm(bilevel(300, 258)));
  Outcome r = encode("-dpi 150", "page.pbm", "page.yalo");
  ASSERT_EQ(r.status, 0) << r.err;
  Chunks ch = chunks(read_file(path("page.yalo")));
  ASSERT_FALSE(ch.list.empty());
  // 300 = 0x012C, 258 = 0x0102, version 20, 150 dpi little-endian, gamma 2.2.
  EXPECT_EQ(ch.list[0].second, (Bytes{0x01, 0x2C, 0x01, 0x02, 20, 0, 150, 0, 22, 0}));
  // The default rendering of 150 dpi is at 100 dpi: two thirds of the size.
  Image view = decode("", "page.yalo");
  // 300 * 100 / 150 = 200 and 258 * 100 / 150 = 172 are both exact, so the test does not depend on
  // how the decoder rounds sizes.
  EXPECT_EQ(view.w, 200);
  EXPECT_EQ(view.h, 172);
}

TEST_F(PnmToYalo, StandardInputAndOutput) {
  write_file(path("page.pbm"), pnm(bilevel(40, 30)));
  // With no arguments the program reads standard input and writes standard output. A dash for each
  // name must do the same, and both must match the named files byte for byte.
  Outcome r = run(std::string(PNMTOYALO_BIN) + " <'" + path("page.pbm") + "' >'" + path("a.yalo") + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  r = run(std::string(PNMTOYALO_BIN) + " - - <'" + path("page.pbm") + "' >'" + path("b.yalo") + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  r = encode("", "page.pbm", "c.yalo");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(path("a.yalo")), read_file(path("c.yalo")));
  EXPECT_EQ(read_file(path("b.yalo")), read_file(path("c.yalo")));
}

// ---- Photos: lossy, within bounds measured on these images

TEST_F(PnmToYalo, PhotosComeBackWithinTheirError) {
  struct Case {
    int w, h, channels;
    const char *options;
    double min_psnr;
    // The number of chunks is the number of entries given to -slices, or 3 without that option.
    size_t nchunks;
  } cases[] = {
      // Bounds a little under what these images measure (46.3, 37.0, 41.4,
      // 46.7 and 37.4 dB); colour loses more, to the chroma planes.
      {97, 61, 1, "", 44.0, 3},
      {97, 61, 3, "", 35.0, 3},
      {1, 40, 3, "", 39.0, 3},
      {40, 1, 1, "", 44.0, 3},
      {64, 64, 3, "-slices 40,20,20,20,20", 35.0, 5},
      // Every slice of a gray image gives its samples back exactly.
      {45, 33, 1, "-slices 200", 99.0, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + "x" + std::to_string(c.channels) + " " +
                 c.options);
    Image img = photo(c.w, c.h, c.channels);
    write_file(path("photo.pnm"), pnm(img));
    Outcome r = encode(c.options, "photo.pnm", "photo.yalo");
    ASSERT_EQ(r.status, 0) << r.err;
    Chunks ch = chunks(read_file(path("photo.yalo")));
    const char *id = c.channels == 1 ? "BM44" : "PM44";
    EXPECT_EQ(ch.form, id);
    EXPECT_EQ(ch.list.size(), c.nchunks);
    // As both the total and the count of this id equal nchunks, no other chunk can be in the file.
    EXPECT_EQ(size_t(ch.count(id)), c.nchunks);
    // A photo file's page has 100 dpi, so -1 and the default view agree.
    Image back = decode("-1", "photo.yalo");
    ASSERT_EQ(back.w, c.w);
    ASSERT_EQ(back.h, c.h);
    // Gray photos also come back with three channels. psnr looks at the first of them only, so the
    // loop below checks that the other two equal it.
    ASSERT_EQ(back.channels, 3);
    double q = psnr(img, back);
    EXPECT_GE(q, c.min_psnr);
    // The measured value goes into the test report under one key, so the last case replaces those
    // before it.
    RecordProperty("psnr", std::to_string(q));
    if (c.channels == 1) {
      for (size_t i = 0; i < back.px.size(); i += 3) {
        ASSERT_TRUE(back.px[i] == back.px[i + 1] && back.px[i] == back.px[i + 2]) << "gray output";
      }
    }
  }
}

// Every form of the same samples, plain or raw, at any maxval, reads as the
// same 8-bit image and so makes the same file byte for byte.
TEST_F(PnmToYalo, AllPnmFormsOfAnImageMakeTheSameFile) {
  for (int channels : {1, 3}) {
    SCOPED_TRACE(channels);
    Image img = photo(37, 23, channels);
    write_file(path("ref.pnm"), pnm(img));
    ASSERT_EQ(encode("", "ref.pnm", "ref.yalo").status, 0);
    Bytes ref = read_file(path("ref.yalo"));
    // The reference is raw at 255. A maxval of 65535 takes two bytes per raw sample and stores v *
    // 257, which the reader must bring back to exactly v.
    struct Form {
      bool plain;
      int maxval;
    } forms[] = {{true, 255}, {false, 65535}, {true, 65535}};
    for (const Form &f : forms) {
      SCOPED_TRACE(std::to_string(f.maxval) + (f.plain ? " plain" : " raw"));
      write_file(path("form.pnm"), pnm(img, f.plain, f.maxval));
      Outcome r = encode("", "form.pnm", "form.yalo");
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(read_file(path("form.yalo")), ref);
    }
  }
}

TEST_F(PnmToYalo, SmallMaxvalIsScaledToFullRange) {
  // A 4-level plain PGM: 0..3 must come out as 0, 85, 170, 255.
  write_file(path("levels.pgm"), "P2\n4 1\n3\n0 1 2 3\n");
  // All slices are asked for so that coding loss stays small and what is measured is the scaling:
  // level 1 of 3 must become 255 / 3 = 85.
  ASSERT_EQ(encode("-slices 200", "levels.pgm", "levels.yalo").status, 0);
  Image back = decode("-1", "levels.yalo");
  ASSERT_EQ(back.w, 4);
  const int expect[4] = {0, 85, 170, 255};
  for (int x = 0; x < 4; x++)
    EXPECT_NEAR(back.at(x, 0, 1), expect[x], 2) << x;
}

// ---- Compound pages

struct CompoundCase {
  int w, h;
  std::string options;
};

TEST_F(PnmToYalo, CompoundPagesFromAMask) {
  // A page 1 pixel wide has no ink, because compound() keeps a margin of 6. It must still get a
  // mask and a foreground chunk, and its ink comparison selects no pixel and so passes with 99.
  CompoundCase cases[] = {{203, 145, ""}, {96, 72, "-bgred 2 -fgred 6"}, {25, 60, "-bgred 1 -fgred 1"},
                          {1, 60, ""}, {130, 50, "-fgred 5 -bgred 4 -dpi 400"}};
  for (const CompoundCase &c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " " + c.options);
    Compound page = compound(c.w, c.h);
    write_file(path("page.ppm"), pnm(page.page));
    write_file(path("mask.pbm"), pnm(page.mask));
    Outcome r = encode("-v -mask '" + path("mask.pbm") + "' " + c.options, "page.ppm", "page.yalo");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("compound page"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("compression ratio"), std::string::npos) << r.err;

    Chunks ch = chunks(read_file(path("page.yalo")));
    EXPECT_EQ(ch.form, "YALO");
    ASSERT_FALSE(ch.list.empty());
    EXPECT_EQ(ch.list[0].first, "INFO");
    EXPECT_EQ(ch.count("Sjbz"), 1);
    EXPECT_EQ(ch.count("FG44"), 1);
    EXPECT_EQ(ch.count("BG44"), 3);

    Outcome v = run(std::string(YALOTOPNM_BIN) + " -v '" + path("page.yalo") + "' '" + path("view.ppm") + "'");
    EXPECT_EQ(v.status, 0) << v.err;
    EXPECT_NE(v.err.find("This is a legal Compound Yalo image"), std::string::npos) << v.err;

    // -black gives the mask layer alone, which can be compared exactly although the colours
    // cannot.
    Image mask = decode("-black -1", "page.yalo");
    EXPECT_EQ(mask.px, page.mask.px) << "the mask is coded losslessly";

    Image back = decode("-1", "page.yalo");
    ASSERT_EQ(back.w, c.w);
    ASSERT_EQ(back.h, c.h);
    // psnr selects where its mask is not 0, so flipping a copy of the ink mask selects the bare
    // paper.
    Image paper = page.mask;
    for (auto &v : paper.px)
      v = !v;
    // These cases measure 43.4 to 50.9 dB on the whole page, on the ink
    // alone and on the paper alone.
    EXPECT_GE(psnr(page.page, back), 41.0);
    // Ink covers a small part of the page, so a wrong ink colour could be averaged away in the
    // figure for the whole page.
    EXPECT_GE(psnr(page.page, back, &page.mask), 41.0) << "ink";
    EXPECT_GE(psnr(page.page, back, &paper), 41.0) << "paper";

    // Under the ink the background holds paper, filled in from around it.
    Image bg = decode("-background -1", "page.yalo");
    // The comparison is with the paper alone and only under the ink, so ink that leaked into the
    // background would lower it.
    EXPECT_GE(psnr(page.paper, bg, &page.mask), 41.0);
  }
}

TEST_F(PnmToYalo, CompoundPageFindsItsOwnMask) {
  Compound page = compound(211, 150);
  write_file(path("page.ppm"), pnm(page.page));
  Outcome r = encode("-compound", "page.ppm", "page.yalo");
  ASSERT_EQ(r.status, 0) << r.err;
  Image mask = decode("-black -1", "page.yalo");
  // The loop indexes both masks by one counter, so their sizes must agree first.
  ASSERT_EQ(mask.px.size(), page.mask.px.size());
  size_t wrong = 0, ink = 0;
  for (size_t i = 0; i < mask.px.size(); i++) {
    // Both missing ink and false ink count as wrong; together they may reach 1 % of the true ink.
    wrong += mask.px[i] != page.mask.px[i];
    ink += page.mask.px[i];
  }
  EXPECT_LE(wrong, ink / 100) << "of " << ink << " ink pixels";
  Image back = decode("-1", "page.yalo");
  EXPECT_GE(psnr(page.page, back), 46.0);  // measures 49.2 dB
}

// On a 22 x 22 page a layer of 2 x 2 cells reads as reduction 11, not 12:
// the ink colours must be laid out in cells of 11, or the blue ink at column
// 10 and the red ink at column 11 share a colour.
// The ink colours take as few slices as keep them within 1.5 levels: a page
// inked in one colour takes fewer than one in two, and both fewer than the
// 120 that -fgslices can still ask for.
TEST_F(PnmToYalo, ForegroundSlicesFollowTheInk) {
  auto slices_of = [&](const Compound &page, const std::string &options) {
    write_file(path("page.ppm"), pnm(page.page));
    write_file(path("mask.pbm"), pnm(page.mask));
    Outcome r = encode("-v -mask '" + path("mask.pbm") + "' " + options, "page.ppm", "page.yalo");
    EXPECT_EQ(r.status, 0) << r.err;
    const size_t at = r.err.find(" slices", r.err.find("foreground colours"));
    EXPECT_NE(at, std::string::npos) << r.err;
    return at == std::string::npos ? -1 : std::stoi(r.err.substr(r.err.rfind(' ', at - 1) + 1));
  };
  Compound two = compound(400, 300);
  Compound one = two;
  for (size_t i = 0; i < one.mask.px.size(); i++)
    if (one.mask.px[i])
      for (int k = 0; k < 3; k++)
        one.page.px[3 * i + size_t(k)] = (unsigned char)(k == 2 ? 130 : 20 + 10 * k);
  const int n_one = slices_of(one, ""), n_two = slices_of(two, "");
  EXPECT_LT(n_one, n_two);
  EXPECT_LT(n_two, 120);
  EXPECT_EQ(slices_of(two, "-fgslices 120"), 120);
  Image back = decode("-1", "page.yalo");
  EXPECT_GE(psnr(two.page, back, &two.mask), 41.0);
}

// Hairlines one pixel wide, with a blend of half ink and half paper on their
// right that the mask holds too and a lighter one on their left that it does
// not. No ink pixel has ink all round it; the lines must still take the
// ink's colour, not a grey between it and the paper.
TEST_F(PnmToYalo, HairlinesKeepTheirInkColour) {
  Image page = blank(96, 72, 3), mask = blank(96, 72, 1, true), line = blank(96, 72, 1);
  const int paper[3] = {240, 235, 220}, ink[3] = {20, 30, 130};
  for (int y = 0; y < 72; y++)
    for (int x = 0; x < 96; x++) {
      const int at = y >= 8 && y < 64 ? x % 12 : 0;
      // Parts of ink in the pixel, of four.
      const int parts = at == 6 ? 4 : at == 7 ? 2 : at == 5 ? 1 : 0;
      for (int k = 0; k < 3; k++)
        page.at(x, y, k) = (unsigned char)((parts * ink[k] + (4 - parts) * paper[k]) / 4);
      mask.at(x, y) = at == 6 || at == 7;
      line.at(x, y) = at == 6;
    }
  write_file(path("page.ppm"), pnm(page));
  write_file(path("mask.pbm"), pnm(mask));
  ASSERT_EQ(encode("-mask '" + path("mask.pbm") + "'", "page.ppm", "page.yalo").status, 0);
  Image back = decode("-1", "page.yalo");
  EXPECT_GE(psnr(page, back, &line), 40.0);  // measures 46.9 dB, 15.1 with the blend in the colour
}

// On a 22 x 22 page a layer of 2 x 2 cells reads as reduction 11, not 12:
// the ink colours must be laid out in cells of 11, or the blue ink at column
// 10 and the red ink at column 11 share a colour.
TEST_F(PnmToYalo, SmallPagesUseTheReductionTheDecoderSees) {
  Image page = blank(22, 22, 3), mask = blank(22, 22, 1, true);
  for (int y = 0; y < 22; y++)
    for (int x = 0; x < 22; x++) {
      // Columns 10 and 11 are neighbours but fall in cells 10 / 11 = 0 and 11 / 11 = 1. With cells
      // of 12 both would be in cell 0 and the two inks would mix.
      bool blue = x == 10 && y >= 4 && y < 18, red = (x == 11 || x == 12) && y >= 4 && y < 18;
      unsigned char c[3] = {250, 250, 250};
      if (blue)
        c[0] = 20, c[1] = 30, c[2] = 200;
      if (red)
        c[0] = 200, c[1] = 20, c[2] = 20;
      for (int k = 0; k < 3; k++)
        page.at(x, y, k) = c[k];
      mask.at(x, y) = blue || red;
    }
  write_file(path("page.ppm"), pnm(page));
  write_file(path("mask.pbm"), pnm(mask));
  Outcome r = encode("-mask '" + path("mask.pbm") + "'", "page.ppm", "page.yalo");
  ASSERT_EQ(r.status, 0) << r.err;
  Image back = decode("-1", "page.yalo");
  // Only the ink is measured, since the plain paper would hide a mixed colour.
  EXPECT_GE(psnr(page, back, &mask), 41.0);
}

// A dark box behind a white heading is flat and stands on flat paper: it
// goes into the mask whole, the white letters as holes in it, so that both
// its edges and the letters come out sharp.
TEST_F(PnmToYalo, CompoundTakesFlatDarkAreasWhole) {
  Compound page = compound(211, 150);
  auto in = [](int x, int y, int x0, int y0, int x1, int y1) { return x >= x0 && x < x1 && y >= y0 && y < y1; };
  for (int y = 16; y < 90; y++)
    for (int x = 16; x < 195; x++) {
      const bool box = in(x, y, 20, 20, 190, 84);
      const bool letter = in(x, y, 40, 30, 44, 74) || in(x, y, 40, 50, 80, 54) || in(x, y, 120, 30, 124, 74);
      for (int k = 0; k < 3; k++)
        page.page.at(x, y, k) = letter ? 250 : box ? 40 : page.paper.at(x, y, k);
      page.mask.at(x, y) = box && !letter;
    }
  write_file(path("page.ppm"), pnm(page.page));
  ASSERT_EQ(encode("-compound", "page.ppm", "page.yalo").status, 0);
  Image mask = decode("-black -1", "page.yalo");
  size_t wrong = 0, ink = 0;
  for (size_t i = 0; i < mask.px.size(); i++) {
    wrong += mask.px[i] != page.mask.px[i];
    ink += page.mask.px[i];
  }
  EXPECT_LE(wrong, ink / 100) << "of " << ink << " ink pixels";
  // The box's rim and the letters with a few pixels about them.
  Image edges = blank(211, 150, 1);
  for (int y = 16; y < 88; y++)
    for (int x = 16; x < 194; x++)
      edges.at(x, y) = !in(x, y, 24, 24, 186, 80) || in(x, y, 36, 26, 48, 78) || in(x, y, 36, 46, 84, 58) ||
                       in(x, y, 116, 26, 128, 78);
  Image back = decode("-1", "page.yalo");
  EXPECT_GE(psnr(page.page, back, &edges), 38.0);  // measures 40.3 dB, 15.5 with the box in the background
}

TEST_F(PnmToYalo, CompoundFindsNoInkInAPhoto) {
  // Smooth shading has no sharp dark edges: nothing to put in the mask.
  write_file(path("photo.ppm"), pnm(photo(120, 90, 3)));
  ASSERT_EQ(encode("-compound", "photo.ppm", "page.yalo").status, 0);
  Image mask = decode("-black -1", "page.yalo");
  size_t black = 0;
  // Mask pixels are 0 or 1, so the sum is the number of black ones. If decoding fails the sum is
  // also 0, but decode has then recorded a failure itself.
  for (unsigned char v : mask.px)
    black += v;
  EXPECT_EQ(black, 0u);
}

// A photograph set into the page, dark on its left and a deep red on its
// right, with text in dark ink on the paper and over it. Its rim is darker
// than the paper beside it, and the lines that run into its dark part join
// it; neither may cost the text its mask or put the rim in. Over the dark
// part the ink is as dark as the picture, and nothing can find it there.
TEST_F(PnmToYalo, CompoundFindsTextAroundAndOverAPhoto) {
  struct Case {
    const char *name;
    bool text_over;
  };
  for (const Case &c : {Case{"photo beside text", false}, Case{"text over the photo", true}}) {
    SCOPED_TRACE(c.name);
    Compound page = compound(300, 200);
    auto in_photo = [](int x, int y) { return x >= 93 && x < 262 && y >= 52 && y < 160; };
    Image counted = blank(300, 200, 1, true);
    size_t ink = 0;
    for (int y = 0; y < 200; y++)
      for (int x = 0; x < 300; x++) {
        const bool photo = in_photo(x, y), dark = photo && x < 168;
        if (photo && !c.text_over)
          page.mask.at(x, y) = 0;
        const int grain = int(std::lround(8 * std::sin(x / 2.7) * std::cos(y / 1.9)));
        const unsigned char dark_wood[3] = {(unsigned char)(40 + grain), (unsigned char)(30 + grain), 25};
        const unsigned char red[3] = {(unsigned char)(150 + 2 * grain), (unsigned char)(40 + grain), 30};
        const unsigned char ink_colour[3] = {16, 24, 48};
        for (int k = 0; k < 3; k++) {
          const unsigned char under = !photo ? page.paper.at(x, y, k) : dark ? dark_wood[k] : red[k];
          page.page.at(x, y, k) = page.mask.at(x, y) ? ink_colour[k] : under;
        }
        counted.at(x, y) = page.mask.at(x, y) && !dark;
        ink += counted.at(x, y);
      }
    write_file(path("page.ppm"), pnm(page.page));
    ASSERT_EQ(encode("-compound", "page.ppm", "page.yalo").status, 0);
    Image mask = decode("-black -1", "page.yalo");
    size_t found = 0, extra = 0;
    for (size_t i = 0; i < mask.px.size(); i++) {
      found += mask.px[i] && counted.px[i];
      extra += mask.px[i] && !page.mask.px[i];
    }
    EXPECT_GE(found, ink - ink / 50) << "of " << ink << " ink pixels";
    EXPECT_LE(extra, ink / 100) << "pixels that are no ink";
  }
}

TEST_F(PnmToYalo, GrayCompoundPage) {
  Compound page = compound(100, 80);
  Image gray = blank(100, 80, 1);
  // The green channel serves as gray. Both inks are dark in it, 30 and 20, against paper of 190
  // and above, so the mask still fits the page.
  for (int y = 0; y < 80; y++)
    for (int x = 0; x < 100; x++)
      gray.at(x, y) = page.page.at(x, y, 1);
  write_file(path("page.pgm"), pnm(gray));
  write_file(path("mask.pbm"), pnm(page.mask));
  ASSERT_EQ(encode("-mask '" + path("mask.pbm") + "'", "page.pgm", "page.yalo").status, 0);
  Image back = decode("-1", "page.yalo");
  EXPECT_GE(psnr(gray, back), 47.0);  // measures 50.3 dB
}

// -size: the file fits, a larger size buys a smaller error, and a size that
// every slice fits in gives what every slice gives.
TEST_F(PnmToYalo, SizeTargetIsMetWithTheBestErrorItAllows) {
  for (int channels : {1, 3}) {
    SCOPED_TRACE(channels);
    Image img = photo(97, 61, channels);
    write_file(path("photo.pnm"), pnm(img));
    // The file with all slices gives the size from which the targets are taken and the pixels for
    // the last comparison.
    ASSERT_EQ(encode("-slices 200", "photo.pnm", "all.yalo").status, 0);
    const size_t all = read_file(path("all.yalo")).size();
    double last = 0;
    // The targets must rise, because each result has to beat the one before it.
    for (size_t target : {size_t(300), all / 8, all / 4}) {
      SCOPED_TRACE(target);
      Outcome r = encode("-v -size " + std::to_string(target), "photo.pnm", "fit.yalo");
      ASSERT_EQ(r.status, 0) << r.err;
      const size_t made = read_file(path("fit.yalo")).size();
      // The file must fill at least 80 % of the target: between 240 and 300 bytes for a target of
      // 300.
      EXPECT_LE(made, target);
      // Parts of slices fill most of what whole slices leave.
      EXPECT_GE(made, target * 8 / 10);
      double q = psnr(img, decode("-1", "fit.yalo"));
      EXPECT_GT(q, last);
      last = q;
    }
    ASSERT_EQ(encode("-size " + std::to_string(all + 100), "photo.pnm", "fit.yalo").status, 0);
    EXPECT_LE(read_file(path("fit.yalo")).size(), all + 100);
    // Pixels are compared, not bytes, so the two files may divide their data into chunks
    // differently.
    EXPECT_EQ(decode("-1", "fit.yalo").px, decode("-1", "all.yalo").px);
  }
  // A compound page: the background gets what the mask and the foreground leave.
  Compound page = compound(203, 145);
  write_file(path("page.ppm"), pnm(page.page));
  write_file(path("mask.pbm"), pnm(page.mask));
  ASSERT_EQ(encode("-mask '" + path("mask.pbm") + "'", "page.ppm", "page.yalo").status, 0);
  const size_t normal = read_file(path("page.yalo")).size();
  // The target is 30 bytes under the normal size, so something has to shrink. The last check shows
  // that it is not the mask, which must stay exact.
  Outcome r = encode("-size " + std::to_string(normal - 30) + " -mask '" + path("mask.pbm") + "'", "page.ppm",
                     "small.yalo");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_LE(read_file(path("small.yalo")).size(), normal - 30);
  EXPECT_EQ(decode("-black -1", "small.yalo").px, page.mask.px);
}

// -size from a quarter of a bit a pixel to 1.2, where a run through the
// slices chooses the delay for any size: the file never passes the size and
// leaves little of it, and every bit more a pixel buys a smaller error, in
// gray and in colour. Also where the endings are first coded roughly, on
// every second row of blocks of a gray image of 13 and every fourth of a
// colour one of 65.
TEST_F(PnmToYalo, SmallSizeTargetsAreFilled) {
  struct Shape {
    int w, h, channels;
  } shapes[] = {{256, 192, 1}, {256, 192, 3}, {160, 416, 1}, {96, 2080, 3}};
  for (const Shape &sh : shapes) {
    SCOPED_TRACE(testing::Message() << sh.w << "x" << sh.h << " channels " << sh.channels);
    Image img = photo(sh.w, sh.h, sh.channels);
    write_file(path("photo.pnm"), pnm(img));
    double last = 0;
    for (double bits : {0.25, 0.5, 0.8, 1.2}) {
      const size_t target = size_t(bits * sh.w * sh.h / 8);
      SCOPED_TRACE(target);
      Outcome r = encode("-size " + std::to_string(target), "photo.pnm", "fit.yalo");
      ASSERT_EQ(r.status, 0) << r.err;
      const size_t made = read_file(path("fit.yalo")).size();
      EXPECT_LE(made, target);
      EXPECT_GE(made, target * 98 / 100);
      const double q = psnr(img, decode("-1", "fit.yalo"));
      EXPECT_GT(q, last);
      last = q;
    }
  }
}

// -size with room for more than 128 KiB of a photo: colour fits its delays
// from runs through the slices, a gray one of 65 rows of blocks guesses
// where the endings start from a run through every fourth of them. The file
// fits and nearly fills the size, its last ten slice steps are a chunk of
// their own, and it does better than the most whole slices that fit.
TEST_F(PnmToYalo, LargeSizeTargetIsNearlyFilled) {
  struct Case {
    int w, h, channels;
    size_t target;
  } cases[] = {{512, 384, 3, 150000}, {2048, 2080, 1, 270000}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " channels " << c.channels);
    Image img = photo(c.w, c.h, c.channels);
    uint32_t seed = 7;
    for (unsigned char &v : img.px) {
      seed = seed * 1664525u + 1013904223u;
      v = (unsigned char)std::min(255, std::max(0, int(v) + int(seed >> 27) - 16));
    }
    write_file(path("photo.pnm"), pnm(img));
    const size_t target = c.target;
    Outcome r = encode("-v -size " + std::to_string(target), "photo.pnm", "fit.yalo");
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t made = read_file(path("fit.yalo")).size();
    EXPECT_LE(made, target);
    EXPECT_GE(made, target * 98 / 100);
    EXPECT_NE(r.err.find("part 3, 10 slices (the last 10 "), std::string::npos) << r.err;
    const double fitted = psnr(img, decode("-1", "fit.yalo"));
    // The most whole slices that fit, in the default's chunks.
    int lo = 89, hi = 200;
    while (hi - lo > 1) {
      const int mid = (lo + hi) / 2;
      ASSERT_EQ(encode("-slices 74,15," + std::to_string(mid - 89), "photo.pnm", "whole.yalo").status, 0);
      (read_file(path("whole.yalo")).size() <= target ? lo : hi) = mid;
    }
    ASSERT_EQ(encode("-slices 74,15," + std::to_string(lo - 89), "photo.pnm", "whole.yalo").status, 0);
    ASSERT_LE(read_file(path("whole.yalo")).size(), target);
    EXPECT_GT(fitted, psnr(img, decode("-1", "whole.yalo")));
  }
}

// ---- Bad input: a message, status 1, no output file

TEST_F(PnmToYalo, BadInputFailsCleanly) {
  Compound page = compound(30, 20);
  write_file(path("page.ppm"), pnm(page.page));
  write_file(path("small.pbm"), pnm(bilevel(29, 20)));
  write_file(path("mask.pbm"), pnm(page.mask));
  write_file(path("gray.pgm"), pnm(photo(30, 20, 1)));
  std::string full = pnm(photo(30, 20, 3));
  struct Case {
    const char *name;
    std::string input;  // written to in.pnm unless empty
    std::string options;
    const char *message;
  } cases[] = {
      {"not a PNM", "GIF89a....", "", "Not a PNM image"},
      {"empty", "", "", "Not a PNM image"},
      {"PAM without ENDHDR", "P7\nWIDTH 1\n", "", "Truncated PNM header"},
      {"truncated raw", full.substr(0, full.size() - 1), "", "Truncated image data"},
      {"truncated PBM", "P4\n16 2\n\x01\x02\x03", "", "Truncated image data"},
      {"truncated plain", "P2\n2 2\n255\n1 2 3", "", "Truncated image data"},
      {"truncated header", "P6\n12", "", "Truncated PNM header"},
      {"bad header", "P6\n12 x\n", "", "Corrupted PNM header"},
      {"zero width", "P5\n0 10\n255\n", "", "Image size is zero"},
      {"zero height", "P4\n10 0\n", "", "Image size is zero"},
      {"too wide", "P4\n65536 1\n", "", "Image is too large"},
      {"20 digits", "P4\n12345678901234567890 1\n", "",
       "Number too long in the PNM header (12345678901234567890)"},
      {"maxval 0", "P5\n1 1\n0\n\x00", "", "Illegal maximum value"},
      {"sample above maxval", "P2\n2 1\n15\n3 16\n", "", "Sample value exceeds the maximum value"},
      {"bad plain bit", "P1\n2 1\n0 2\n", "", "Corrupted image data"},
      {"mask size", "", "-mask '" + path("small.pbm") + "'", "Mask size 29x20 differs from image size 30x20"},
      {"mask kind", "", "-mask '" + path("gray.pgm") + "'", "The mask must be a PBM image"},
      {"missing mask", "", "-mask '" + path("nothing.pbm") + "'", "Cannot open"},
      {"compound PBM", "P1\n2 1\n01\n", "-compound", "A compound page needs a PGM or PPM image"},
      {"bad dpi", "", "-dpi 20", "Illegal argument for option '-dpi'"},
      {"bad slices", "", "-slices 10,,5", "Illegal argument for option '-slices'"},
      {"zero slices", "", "-slices 0", "Illegal argument for option '-slices'"},
      {"bad bgred", "", "-bgred 13", "Illegal argument for option '-bgred'"},
      {"two masks", "", "-compound -mask x.pbm", "Duplicate mask specification"},
      {"two dpi", "", "-dpi 100 -dpi 200", "Duplicate option '-dpi'"},
      {"bad size", "", "-size 0", "Illegal argument for option '-size'"},
      {"size and slices", "", "-size 5000 -slices 40", "Options '-size' and '-slices' exclude each other"},
      {"size too small", "", "-size 20", "(PageMaker) 4 bytes cannot hold the image"},
      {"size below the mask", "", "-size 40 -mask '" + path("mask.pbm") + "'", "bytes cannot hold the file"},
      {"bilevel over size", "P1\n2 1\n01\n", "-size 30", "more than the 30 that '-size' allows"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string in = "page.ppm";
    if (!c.input.empty() || std::string(c.name) == "empty") {
      write_file(path("in.pnm"), c.input);
      in = "in.pnm";
    }
    std::remove(path("out.yalo").c_str());
    Outcome r = encode(c.options, in, "out.yalo");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Exception while executing PNMTOYALO"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(path("out.yalo")));
  }
}

TEST_F(PnmToYalo, UsageErrors) {
  write_file(path("page.pbm"), pnm(bilevel(8, 8)));
  // An unknown letter, a misspelt word, and an option that only the decoder has: each must be
  // refused before any output is made.
  const char *cases[] = {"-x", "-compund", "-1"};
  for (const char *opt : cases) {
    SCOPED_TRACE(opt);
    Outcome r = encode(opt, "page.pbm", "out.yalo");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Usage: pnmtoyalo"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(path("out.yalo")));
  }
  // Three file names are one too many.
  Outcome r = run(std::string(PNMTOYALO_BIN) + " a b c");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Usage: pnmtoyalo"), std::string::npos);
  // An option that needs a value, last on the line, is an error, not usage.
  r = run(std::string(PNMTOYALO_BIN) + " -fgred");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("*** No argument for option '-fgred'"), std::string::npos) << r.err;
}

}  // namespace
