/*
 * Checks GBitmap against slow, plainly written counterparts and against small images worked out by
 * hand. Pictures come from text or from fixed-seed random numbers, go through encoding, blitting,
 * packing or saving, and are read back with pixels(), rle_of() and saved(). Indexing a row expands
 * a compressed bitmap, so the order of checks matters: looking at pixels first changes what
 * is_compressed() and memory_usage() report. Row 0 is the bottom row, while text, runs, packed
 * rows and saved images begin with the top one.
 */
#include "GBitmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "ByteStream.h"
#include "ExpectError.h"
#include "GException.h"

namespace {

const char unit[] = "..\\source\\GBitmap.cpp";

template <class F> void expect_error(F f, const std::string &message, int line) {
  expect_thrown(f, unit, message, line);
}

// Rows given top row first, '#' black, digits for other values.
GP<GBitmap> make_bitmap(const std::vector<std::string> &rows, int border = 0) {
  int h = int(rows.size()), w = h ? int(rows[0].size()) : 0;
  GP<GBitmap> bm = new GBitmap(h, w, border);
  for (int i = 0; i < h; i++)
    for (int c = 0; c < w; c++) {
      // The first string goes to row h - 1, because bitmap row 0 is the bottom one.
      char ch = rows[size_t(i)][size_t(c)];
      (*bm)[h - 1 - i][c] = (unsigned char)(ch == '#' ? 1 : (ch >= '0' && ch <= '9' ? ch - '0' : 0));
    }
  return bm;
}

// encode() hands over an array that the caller must free with delete[], so the runs are copied
// into a vector first.
std::vector<unsigned char> rle_of(const GBitmap &bm) {
  size_t n;
  unsigned char *p = bm.encode(n);
  std::vector<unsigned char> v(p, p + n);
  delete[] p;
  return v;
}

// Lists the rows from the bottom up, the reverse of make_bitmap(). A compressed bitmap passed in
// is no longer compressed afterwards, in spite of the const.
std::vector<int> pixels(const GBitmap &bm) {
  std::vector<int> v;
  for (int r = 0; r < int(bm.rows()); r++)
    for (int c = 0; c < int(bm.columns()); c++)
      v.push_back(bm[r][c]);
  return v;
}

std::string saved(GBitmap &bm, bool pbm, int raw) {
  MemoryByteStream out;
  if (pbm)
    bm.save_pbm(out, raw);
  else
    bm.save_pgm(out, raw);
  std::string s(size_t(out.get_size()), '\0');
  out.seek(0);
  out.read_fully(&s[0], s.size());
  return s;
}

TEST(GBitmapRle, WorkedExampleEncodesAndDecodes) {
  GP<GBitmap> bm = make_bitmap({"#.#", "..."});
  // Runs alternate from white: the top row is 0 white, 1 black, 1 white, 1 black, and the bottom
  // row is 3 white.
  EXPECT_EQ(rle_of(*bm), (std::vector<unsigned char>{0, 1, 1, 1, 3}));
  std::vector<int> before = pixels(*bm);
  bm->compress();
  EXPECT_TRUE(bm->is_compressed());
  EXPECT_EQ(bm->memory_usage(), 34u + 5u);
  EXPECT_EQ(pixels(*bm), before);
  EXPECT_FALSE(bm->is_compressed());
  EXPECT_EQ(bm->memory_usage(), 34u + 2 * 3 + 0);
}

TEST(GBitmapRle, RunLengthForms) {
  // A run below 192 is one byte. A longer one takes two: 0xC0 with the high six bits, then the low
  // eight, so 300 = 0x12C becomes C1 2C, and 16383 = 0x3FFF, the longest possible, becomes FF FF.
  // The leading 0 is the empty white run before the black one.
  struct Case {
    int black;
    std::vector<unsigned char> bytes;
  } cases[] = {
      {191, {0, 0xBF}},
      {192, {0, 0xC0, 0xC0}},
      {16383, {0, 0xFF, 0xFF}},
      {300, {0, 0xC1, 0x2C}},
  };
  for (const Case &c : cases) {
    GBitmap bm(1, c.black, 1);
    for (int i = 0; i < c.black; i++)
      bm[0][i] = 1;
    EXPECT_EQ(rle_of(bm), c.bytes) << c.black;
    bm.compress();
    bm.uncompress();
    EXPECT_EQ(bm[0][c.black - 1], 1);
    EXPECT_EQ(bm[0][c.black], 0);  // the margin stays white
  }
}

TEST(GBitmapRle, RandomImagesRoundTripAndHighValuesComeBackAsOne) {
  std::mt19937 rng(7);
  for (int t = 0; t < 20; t++) {
    int h = 1 + int(rng() % 40), w = 1 + int(rng() % 500);
    GBitmap bm(h, w, int(rng() % 5));
    std::vector<int> expect;
    for (int r = 0; r < h; r++)
      for (int c = 0; c < w; c++) {
        static const int black[] = {1, 2, 0x7F, 0x80, 0xFF};
        int v = rng() % 3 == 0 ? black[rng() % 5] : 0;
        bm[r][c] = (unsigned char)v;
      }
    // Has to be read before compress(), which keeps black and white only, so that 0x80 comes back
    // as 1.
    for (int r = 0; r < h; r++)
      for (int c = 0; c < w; c++)
        expect.push_back(bm[r][c] ? 1 : 0);
    bm.compress();
    EXPECT_EQ(pixels(bm), expect);
  }
}

// Runs found pixel by pixel, top row first, each row from white.
std::vector<unsigned char> plain_rle(const GBitmap &bm) {
  std::vector<unsigned char> out;
  auto put = [&](int n) {
    if (n < 192) {
      out.push_back((unsigned char)n);
    } else {
      out.push_back((unsigned char)(0xC0 | (n >> 8)));
      out.push_back((unsigned char)(n & 0xFF));
    }
  };
  for (int r = int(bm.rows()) - 1; r >= 0; r--) {
    // A row that begins black emits a run of 0 first, as b differs from colour at column 0, and
    // the last run is put after the loop. Five black pixels give 0, 5 and five white ones just 5.
    int run = 0, colour = 0;
    for (int c = 0; c < int(bm.columns()); c++) {
      const int b = bm[r][c] != 0;
      if (b != colour) {
        put(run);
        run = 0;
        colour = b;
      }
      run++;
    }
    put(run);
  }
  return out;
}

// Rows of every width around the 16-pixel steps of the scan, with runs
// that start and end on either side of them, and all-black rows.
TEST(GBitmapRle, EncodingMatchesPixelByPixelRuns) {
  std::mt19937 rng(11);
  for (int w = 1; w <= 70; w++) {
    GBitmap bm(6, w, int(rng() % 5));
    // About one pixel in r + 2 is black, so white runs tend to get longer from row 0 to row 4.
    for (int r = 0; r < 5; r++)
      for (int c = 0; c < w; c++)
        bm[r][c] = (unsigned char)(rng() % (r + 2) == 0 ? 1 + rng() % 255 : 0);
    for (int c = 0; c < w; c++)
      bm[5][c] = 1;
    EXPECT_EQ(rle_of(bm), plain_rle(bm)) << w;
  }
}

// A work bitmap sized again for every shape, and one buffer of runs for all
// of them, as a decoder keeps them: same runs, same pixels, and neither
// buffer grows beyond what the largest shape needs.
TEST(GBitmapRle, ReusedBitmapAndRunBufferStayTheirSize) {
  std::mt19937 rng(12);
  GBitmap work;
  std::vector<unsigned char> runs;
  size_t largest = 0;
  for (int i = 0; i < 300; i++) {
    // One shape in fifty, the first included, may be up to 900 wide and the others up to 40, so
    // small shapes follow large ones in the same memory.
    const int h = 1 + int(rng() % 60), w = 1 + int(rng() % (i % 50 ? 40 : 900));
    work.init(h, w, 4);
    GBitmap fresh(h, w, 4);
    for (int r = 0; r < h; r++) {
      // init() has to clear what a larger shape left behind; columns -4 to w + 3 take in the
      // margins on both sides.
      for (int c = -4; c < w + 4; c++)
        ASSERT_EQ(work[r][c], 0) << i;  // margins included, as the decoder reads them
      for (int c = 0; c < w; c++)
        fresh[r][c] = work[r][c] = (unsigned char)(rng() % 3 == 0);
    }
    work.encode_to(runs);
    ASSERT_EQ(runs, rle_of(fresh)) << i;
    largest = std::max(largest, runs.size());
  }
  // Leaves room for a vector that doubles as it grows, but not for one that keeps growing with the
  // number of shapes.
  EXPECT_LE(runs.capacity(), 2 * largest + 1025);
  // The copy is made from the last shape alone, so earlier, larger ones must not show in the
  // figure.
  EXPECT_EQ(work.memory_usage(), GBitmap(work).memory_usage());
}

TEST(GBitmapBox, BlackBoxHoldsEveryBlackPixel) {
  int l, b, r, t;
  GBitmap white(3, 40, 2);
  EXPECT_FALSE(white.black_box(l, b, r, t));
  std::mt19937 rng(5);
  for (int k = 0; k < 60; k++) {
    const int h = 1 + int(rng() % 6), w = 1 + int(rng() % 50);
    GBitmap bm(h, w, int(rng() % 4));
    // Starts as an inside-out box, so the first pixel sets all four sides. The sides are
    // inclusive, and hitting a pixel twice changes nothing.
    int el = w, eb = h, er = -1, et = -1;
    for (int n = 1 + int(rng() % 3); n > 0; n--) {
      const int y = int(rng() % unsigned(h)), x = int(rng() % unsigned(w));
      bm[y][x] = 1;
      el = std::min(el, x), er = std::max(er, x), eb = std::min(eb, y), et = std::max(et, y);
    }
    ASSERT_TRUE(bm.black_box(l, b, r, t));
    EXPECT_EQ(std::vector<int>({l, b, r, t}), std::vector<int>({el, eb, er, et})) << w;
  }
}

TEST(GBitmapRle, Errors) {
  // One white row of 16384 pixels is one more than the 14 bits of a run can hold. The failure must
  // leave the pixels in place, uncompressed.
  GBitmap wide(1, 16384, 0);
  expect_error([&] { wide.compress(); }, "RLE: run length overflow", 850);
  EXPECT_FALSE(wide.is_compressed());
  EXPECT_EQ(wide.memory_usage(), 34u + 16384u);

  GBitmap gray(2, 2);
  gray.set_grays(3);
  expect_error([&] { gray.compress(); }, "Cannot compress gray level bitmap", 252);
  EXPECT_FALSE(gray.is_compressed());

  GBitmap empty(0, 0, 0);
  empty.compress();  // no pixel buffer: nothing to do
  EXPECT_FALSE(empty.is_compressed());
  EXPECT_EQ(empty.memory_usage(), 34u);
  // With a border there is a buffer, and so something to encode.
  GBitmap bordered(0, 0, 4);
  // Having no columns or rows is refused by the encoder; the 0 by 0 bitmap above never gets that
  // far, as it has no buffer.
  expect_error([&] { bordered.compress(); }, "Uninitialized bitmap", 816);
  GBitmap thin(5, 0, 4);
  expect_error([&] { thin.compress(); }, "Uninitialized bitmap", 816);

  // No white and 5 black pixels, which overruns the 3 columns of the bitmap below.
  const unsigned char runs[] = {0, 5};
  expect_error([&] { empty.decode(runs); }, "Uninitialized bitmap", 875);
  GBitmap three(1, 3);
  expect_error([&] { three.decode(nullptr); }, "(GBitmap::decode) Called with null argument", 878);
  expect_error([&] { three.decode(runs); }, "(GBitmap::decode) RLE synchronization lost", 897);
}

TEST(GBitmapLayout, InitLimitsAndRowAccessOutside) {
  const char limit[] = "(GBitmap::init) Image size exceeds the limits of a bitmap";
  // Rows, and the row size of columns plus border, may be at most 65535: 65536 rows fail, and so
  // do 65533 + 3 cells.
  expect_error([] { GBitmap bm(65536, 1); }, limit, 200);
  expect_error([] { GBitmap bm(1, 65533, 3); }, limit, 200);
  expect_error([] { GBitmap bm(-1, 1); }, limit, 200);
  GBitmap bm(1, 65535, 0);
  EXPECT_EQ(bm.rowsize(), 65535u);
  GBitmap small(1, 10, 3);
  // 10 + 65526 is 65536, one too many, and the refused call must leave the old border.
  expect_error([&] { small.minborder(65526); }, limit, 200);
  EXPECT_EQ(small.get_border(), 3u);

  GBitmap big(3, 1000, 7);
  for (int c = -7; c < 1007; c++) {
    ASSERT_EQ(big[-1][c], 0);
    ASSERT_EQ(big[3][c], 0);
  }
  GBitmap shape(2, 4, 0);
  shape[1][0] = 1;
  shape.compress();
  shape.minborder(5);  // compressed: takes the layout when decoded
  // This access decodes the runs with the border of 5 asked for above, so a row is 4 + 5 = 9 wide.
  // Column 8 below is the last cell of the right margin.
  EXPECT_EQ(shape[1][0], 1);
  EXPECT_EQ(shape.rowsize(), 9u);
  EXPECT_EQ(shape[1][-5], 0);
  EXPECT_EQ(shape[7][8], 0);
}

TEST(GBitmapLayout, MinborderAndCopiesKeepPixels) {
  GP<GBitmap> src = make_bitmap({"#..#", ".##.", "#..."}, 1);
  std::vector<int> expect = pixels(*src);
  src->minborder(6);
  EXPECT_EQ(src->get_border(), 6u);
  // The right margin of a row is the left margin of the next, so a row takes 4 + 6 cells and the
  // buffer needs one extra border: 3 * 10 + 6.
  EXPECT_EQ(src->rowsize(), 10u);
  EXPECT_EQ(pixels(*src), expect);
  EXPECT_EQ(src->memory_usage(), 34u + 3 * 10 + 6);
  src->compress();
  GBitmap copy(*src, 2);
  EXPECT_EQ(copy.get_border(), 2u);
  EXPECT_EQ(pixels(copy), expect);
  // Source and target are the same object here, so the old pixels must survive until they are in
  // the new layout.
  copy.init(copy, 4);  // self: only the border changes
  EXPECT_EQ(copy.get_border(), 4u);
  EXPECT_EQ(pixels(copy), expect);
}

TEST(GBitmapGrays, SetGrays) {
  GBitmap bm(1, 1);
  expect_error([&] { bm.set_grays(1); }, "(GBitmap::set_grays) Illegal number of gray levels", 279);
  expect_error([&] { bm.set_grays(257); }, "(GBitmap::set_grays) Illegal number of gray levels", 279);
  EXPECT_EQ(bm.get_grays(), 2u);
  bm[0][0] = 1;
  bm.compress();
  // Runs can hold black and white only, so a bitmap given more gray levels has to be expanded.
  bm.set_grays(256);
  EXPECT_FALSE(bm.is_compressed());
  EXPECT_EQ(bm.get_grays(), 256u);
}

// The naive reading of blit: every source pixel adds to the cell it falls in.
void reference_blit(std::vector<int> &dest, int dw, int dh, const GBitmap &src, bool compressed,
                    int x, int y, int s) {
  // Division that rounds down. Plain division rounds towards zero and would put -1 / 2 into cell
  // 0; here it gives -((1 + 1) / 2) = -1, which is off the page.
  auto fdiv = [](int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); };
  for (int r = 0; r < int(src.rows()); r++)
    for (int c = 0; c < int(src.columns()); c++) {
      // Indexing would expand a compressed source, so the caller runs this before compressing it;
      // the flag just says that a black pixel will count as 1.
      int v = src[r][c];
      if (compressed)
        v = v ? 1 : 0;
      int dc = fdiv(x + c, s), dr = fdiv(y + r, s);
      if (dc >= 0 && dc < dw && dr >= 0 && dr < dh)
        dest[size_t(dr * dw + dc)] = (dest[size_t(dr * dw + dc)] + v) & 0xFF;
    }
}

TEST(GBitmapBlit, MatchesPlainCountForAnySubsample) {
  std::mt19937 rng(11);
  for (int t = 0; t < 600; t++) {
    const int s = 1 + int(rng() % 6);
    const int dw = 1 + int(rng() % 12), dh = 1 + int(rng() % 12);
    const int sw = 1 + int(rng() % 30), sh = 1 + int(rng() % 30);
    const bool compressed = rng() % 2;
    GBitmap src(sh, sw, int(rng() % 3));
    for (int r = 0; r < sh; r++)
      for (int c = 0; c < sw; c++)
        src[r][c] = (unsigned char)(rng() % 2 ? (compressed ? 1 : 1 + rng() % 200) : 0);
    GBitmap dest(dh, dw, int(rng() % 3));
    std::vector<int> expect(size_t(dw * dh));
    // The target starts with values other than 0, so a blit that overwrites instead of adding is
    // caught.
    for (int i = 0; i < dw * dh; i++) {
      int v = int(rng() % 100);
      dest[i / dw][i % dw] = (unsigned char)v;
      expect[size_t(i)] = v;
    }
    // Goes from -sw - 2, wholly to the left, to s * dw + 1, past the right edge; y likewise.
    const int x = int(rng() % unsigned(s * dw + sw + 4)) - sw - 2;
    const int y = int(rng() % unsigned(s * dh + sh + 4)) - sh - 2;
    reference_blit(expect, dw, dh, src, compressed, x, y, s);
    if (compressed)
      src.compress();
    dest.blit(&src, x, y, s);
    EXPECT_EQ(pixels(dest), expect) << "s=" << s << " x=" << x << " y=" << y;
    EXPECT_EQ(src.is_compressed(), compressed);  // a compressed source is never expanded
  }
}

TEST(GBitmapBlit, EdgeCases) {
  // s = 2 at x = -1: column 0 falls off, columns 1 and 2 share cell 0.
  GP<GBitmap> src = make_bitmap({"###"});
  src->compress();
  GBitmap dest(1, 3);
  dest.blit(src, -1, 0, 2);
  EXPECT_EQ(pixels(dest), (std::vector<int>{2, 0, 0}));

  GBitmap page(2, 4);
  page.blit(src, 1, 1);
  // The second blit adds again, so the three cells hold 2, which saving still treats as black: the
  // top row .### becomes the byte 0x70.
  page.blit(src, 1, 1);
  EXPECT_EQ(pixels(page), (std::vector<int>{0, 0, 0, 0, 0, 2, 2, 2}));
  EXPECT_EQ(saved(page, true, 1), std::string("P4\n4 2\n") + char(0x70) + char(0x00));

  // 65535 is where a 16-bit position of -1 ends up: nothing lands.
  GBitmap wide(4, 100);
  // Lies past the right edge also when divided by 3, as 21845. Wrapped round to -1, two of the
  // three columns would land.
  wide.blit(src, 65535, 0);
  wide.blit(src, 65535, 0, 3);
  EXPECT_EQ(pixels(wide), std::vector<int>(400, 0));

  GBitmap none;  // neither pixels nor runs
  dest.blit(&none, 0, 0);
  EXPECT_EQ(pixels(dest), (std::vector<int>{2, 0, 0}));
}

TEST(GBitmapPnm, PbmAndPgmBytes) {
  // Nine pixels take two bytes a row, the ninth being the top bit of the second and the rest zero:
  // 80 80, then 40 00.
  GP<GBitmap> nine = make_bitmap({"#.......#", ".#......."});
  EXPECT_EQ(saved(*nine, true, 1),
            std::string("P4\n9 2\n") + char(0x80) + char(0x80) + char(0x40) + char(0x00));
  EXPECT_EQ(saved(*nine, true, 0), "P1\n9 2\n100000001\n010000000\n");
  GP<GBitmap> eight = make_bitmap({"#......#"});
  eight->compress();
  EXPECT_EQ(saved(*eight, true, 1), std::string("P4\n8 1\n") + char(0x81));

  // PGM counts white as the highest value, so a pixel v is written as grays - 1 - v: with 5
  // levels, 0, 4, 2, 1 become 4, 0, 2, 3.
  GP<GBitmap> gray = make_bitmap({"04", "21"});
  gray->set_grays(5);
  EXPECT_EQ(saved(*gray, false, 1), std::string("P5\n2 2\n4\n") + char(4) + char(0) + char(2) + char(3));
  EXPECT_EQ(saved(*gray, false, 0), "P2\n2 2\n4\n4 0 \n2 3 \n");
  expect_error([&] { saved(*gray, true, 1); }, "Cannot make PBM file with a gray level bitmap", 692);
}

// Rows packed eight pixels a byte against a bit by bit packing, for widths
// around the word size and counts above 1 (any value but 0 is black), and
// the same bytes from save_pbm and save_packed_pbm.
TEST(GBitmapPnm, PackedRows) {
  std::mt19937 rng(3);
  for (int w : {1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 100}) {
    GBitmap bm(5, w, 3);
    for (int r = 0; r < 5; r++)
      for (int c = 0; c < w; c++)
        bm[r][c] = rng() % 3 ? 0 : (unsigned char)(1 + rng() % 255);
    const size_t row_bytes = size_t(w + 7) / 8;
    std::vector<unsigned char> expected(5 * row_bytes, 0);
    // Row 4 is the top and goes first. The leftmost pixel of a byte is its highest bit, so column
    // 9 sets 0x40 in byte 1.
    for (int r = 0; r < 5; r++)
      for (int c = 0; c < w; c++)
        if (bm[r][c])
          expected[size_t(4 - r) * row_bytes + size_t(c / 8)] |= (unsigned char)(0x80 >> (c % 8));
    std::vector<unsigned char> packed(expected.size());
    bm.pack_rows(packed.data());
    ASSERT_EQ(packed, expected) << w;
    MemoryByteStream out;
    GBitmap::save_packed_pbm(out, w, 5, packed.data());
    std::string bytes(size_t(out.get_size()), '\0');
    out.seek(0);
    out.read_fully(&bytes[0], bytes.size());
    EXPECT_EQ(bytes, saved(bm, true, 1)) << w;
  }
}

// Setting the bits of a shape in packed rows matches blitting it into a
// bitmap and packing that, for plain and compressed shapes placed across
// every edge.
TEST(GBitmapBlit, PackedBlitSetsTheBlackPixels) {
  std::mt19937 rng(8);
  // 37 columns take 5 bytes with 3 bits to spare, so a shape that runs over the right edge must
  // not spill into them.
  const int w = 37, h = 23;
  for (int i = 0; i < 200; i++) {
    GBitmap shape(1 + int(rng() % 30), 1 + int(rng() % 50));
    for (int r = 0; r < int(shape.rows()); r++)
      for (int c = 0; c < int(shape.columns()); c++)
        shape[r][c] = rng() % 2;
    if (i % 2)
      shape.compress();
    // x runs from -50 to 49 and y from -30 to 29, so shapes of up to 50 by 30 may lie partly or
    // wholly outside.
    const int x = int(rng() % 100) - 50, y = int(rng() % 60) - 30;
    GBitmap page(h, w);
    page.blit(&shape, x, y);
    const size_t row_bytes = size_t(w + 7) / 8;
    // packed starts out white, because blit_packed() adds black pixels to what is already there.
    std::vector<unsigned char> expected(row_bytes * h), packed(row_bytes * h, 0);
    page.pack_rows(expected.data());
    shape.blit_packed(packed.data(), w, h, x, y);
    ASSERT_EQ(packed, expected) << "x=" << x << " y=" << y;
  }
}

}  // namespace
