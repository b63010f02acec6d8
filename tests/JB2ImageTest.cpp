#include "JB2Image.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ByteStream.h"
#include "ExpectError.h"
#include "GException.h"
#include "JB2Encoder.h"

namespace {

const char unit[] = "..\\source\\JB2Image.cpp";

template <class F>
void expect_error(F f, const std::string &message, const char *file, int line) {
  expect_thrown(f, file, message, line);
}

GP<JB2Image> decode(const std::vector<unsigned char> &bytes) {
  GP<JB2Image> image = new JB2Image();
  StaticByteStream in(bytes.data(), int(bytes.size()));
  try {
    image->decode(in);
  } catch (const GException &exc) {
    ADD_FAILURE() << "decoding failed: " << exc.get_cause() << " (" << exc.get_file() << ":"
                  << exc.get_line() << ")";
    throw;
  }
  return image;
}

void expect_decode_error(const std::vector<unsigned char> &bytes, const std::string &message,
                         const char *file, int line) {
  GP<JB2Image> image = new JB2Image();
  StaticByteStream in(bytes.data(), int(bytes.size()));
  expect_error([&] { image->decode(in); }, message, file, line);
}

GP<GBitmap> solid(int rows, int columns) {
  GP<GBitmap> bm = new GBitmap(rows, columns);
  for (int r = 0; r < rows; r++)
    for (int c = 0; c < columns; c++)
      (*bm)[r][c] = 1;
  return bm;
}

GP<GBitmap> random_bitmap(std::mt19937 &rng, int rows, int columns, int percent) {
  GP<GBitmap> bm = new GBitmap(rows, columns);
  for (int r = 0; r < rows; r++)
    for (int c = 0; c < columns; c++)
      (*bm)[r][c] = int(rng() % 100) < percent ? 1 : 0;
  return bm;
}

std::vector<int> pixels(const GBitmap &bm) {
  std::vector<int> v;
  for (int r = 0; r < int(bm.rows()); r++)
    for (int c = 0; c < int(bm.columns()); c++)
      v.push_back(bm[r][c]);
  return v;
}

bool same_pixels(const GBitmap &a, const GBitmap &b) {
  return a.rows() == b.rows() && a.columns() == b.columns() && pixels(a) == pixels(b);
}

// A page of text-like lines: glyphs from a small alphabet of random strokes,
// some drawn with a pixel or two changed, as a scanner would.
GP<GBitmap> text_page(std::mt19937 &rng, int width, int height, int glyphs) {
  std::vector<GP<GBitmap>> alphabet;
  for (int g = 0; g < glyphs; g++) {
    int w = 5 + int(rng() % 14), h = 8 + int(rng() % 16);
    GP<GBitmap> bm = new GBitmap(h, w);
    for (int stroke = 0; stroke < 3; stroke++) {
      int x0 = int(rng() % unsigned(w)), y0 = int(rng() % unsigned(h));
      int x1 = int(rng() % unsigned(w)), y1 = int(rng() % unsigned(h));
      for (int t = 0; t <= 32; t++) {
        int x = x0 + (x1 - x0) * t / 32, y = y0 + (y1 - y0) * t / 32;
        for (int dy = 0; dy < 2 && y + dy < h; dy++)
          for (int dx = 0; dx < 2 && x + dx < w; dx++)
            (*bm)[y + dy][x + dx] = 1;
      }
    }
    alphabet.push_back(bm);
  }
  GP<GBitmap> page = new GBitmap(height, width);
  for (int top = height - 10; top > 30; top -= 34) {
    int x = 8 + int(rng() % 10);
    while (x < width - 30) {
      const GBitmap &g = *alphabet[rng() % alphabet.size()];
      int bottom = top - int(g.rows()) - int(rng() % 3);
      bool noisy = rng() % 4 == 0;
      for (int r = 0; r < int(g.rows()); r++)
        for (int c = 0; c < int(g.columns()); c++)
          (*page)[bottom + r][x + c] = g[r][c];
      if (noisy)
        (*page)[bottom + int(rng() % g.rows())][x + int(rng() % g.columns())] ^= 1;
      x += int(g.columns()) + 2 + int(rng() % 4);
      if (rng() % 9 == 0)
        x += 12;
    }
  }
  return page;
}

GRect whole(const JB2Image &image) { return GRect(0, 0, image.get_width(), image.get_height()); }

// ---- the image model and its rendering

// A 100 x 50 page with one black 3 x 2 shape at left 10, bottom 20.
GP<JB2Image> small_image() {
  GP<JB2Image> image = new JB2Image();
  image->set_dimension(100, 50);
  image->add_shape(JB2Shape{-1, solid(2, 3)});
  image->add_blit(JB2Blit{10, 20, 0});
  return image;
}

TEST(JB2Render, WorkedExamples) {
  GP<JB2Image> image = small_image();
  GP<GBitmap> full = image->get_bitmap(whole(*image));
  EXPECT_EQ(full->columns(), 100u);
  EXPECT_EQ(full->rows(), 50u);
  EXPECT_EQ(full->get_grays(), 2u);
  int black = 0;
  for (int r = 0; r < 50; r++)
    for (int c = 0; c < 100; c++)
      if ((*full)[r][c]) {
        black++;
        EXPECT_TRUE(c >= 10 && c <= 12 && r >= 20 && r <= 21) << c << "," << r;
      }
  EXPECT_EQ(black, 6);

  GP<GBitmap> half = image->get_bitmap(GRect(0, 0, 50, 25), 2);
  EXPECT_EQ(half->get_grays(), 5u);
  EXPECT_EQ((*half)[10][5], 4);
  EXPECT_EQ((*half)[10][6], 2);

  // The rectangle's origin shifts every blit: (10, 20) lands on (5, 5).
  GP<GBitmap> part = image->get_bitmap(GRect(5, 15, 10, 10));
  EXPECT_EQ(part->columns(), 10u);
  EXPECT_EQ(part->rows(), 10u);
  EXPECT_EQ((*part)[5][5], 1);
  EXPECT_EQ((*part)[6][7], 1);
  EXPECT_EQ((*part)[5][4], 0);
  EXPECT_EQ((*part)[7][5], 0);

  // dy moves every blit up.
  GP<GBitmap> raised = image->get_bitmap(whole(*image), 1, 1, 3);
  EXPECT_EQ((*raised)[23][10], 1);
  EXPECT_EQ((*raised)[22][10], 0);

  GP<GBitmap> aligned = image->get_bitmap(GRect(0, 0, 13, 5), 1, 8);
  EXPECT_EQ(aligned->get_border(), 3u);
  EXPECT_EQ(aligned->rowsize(), 16u);
}

TEST(JB2Render, OverlapsWrappedPositionsAndLimits) {
  GP<JB2Image> image = small_image();
  image->add_blit(JB2Blit{10, 20, 0});
  image->add_blit(JB2Blit{65535, 20, 0});
  image->add_blit(JB2Blit{50, 65535, 0});
  GP<GBitmap> full = image->get_bitmap(whole(*image));
  EXPECT_EQ((*full)[20][10], 2);
  int sum = 0;
  for (int v : pixels(*full))
    sum += v;
  EXPECT_EQ(sum, 12);  // the wrapped blits add nothing

  EXPECT_EQ(image->memory_usage(), 68u + 8 * 4 + 8 * 1 + image->get_shape(0).bits->memory_usage());
  expect_error([&] { image->get_bitmap(whole(*image), 16); },
               "(GBitmap::set_grays) Illegal number of gray levels", "..\\source\\GBitmap.cpp", 279);
  EXPECT_EQ(image->get_bitmap(GRect(0, 0, 7, 4), 15)->get_grays(), 226u);

  GP<JB2Image> fresh = new JB2Image();
  EXPECT_EQ(fresh->memory_usage(), 68u);
  expect_error([&] { fresh->get_bitmap(GRect(0, 0, 1, 1)); },
               "Cannot create bitmap image for an unsized JB2Image object", unit, 221);
}

// Every reduction against a plain count of the black page pixels of each cell,
// with shapes across cell edges and across the right and top page edges.
TEST(JB2Render, ReductionsCountBlackPixelsPerCell) {
  std::mt19937 rng(5);
  const int width = 61, height = 47;
  GP<JB2Image> image = new JB2Image();
  image->set_dimension(width, height);
  for (int i = 0; i < 6; i++) {
    GP<GBitmap> bm = random_bitmap(rng, 3 + int(rng() % 12), 3 + int(rng() % 12), 60);
    if (i % 2)
      bm->compress();
    image->add_shape(JB2Shape{-1, bm});
  }
  for (int i = 0; i < 40; i++)
    image->add_blit(JB2Blit{uint16_t(rng() % (width + 3)), uint16_t(rng() % (height + 3)),
                            int(rng() % 6)});
  // The page as the blits paint it, on a canvas large enough for every blit.
  const int cw = width + 20, ch = height + 20;
  std::vector<int> canvas(size_t(cw * ch));
  for (int i = 0; i < image->get_blit_count(); i++) {
    const JB2Blit &b = image->get_blit(i);
    GP<GBitmap> bm = image->get_shape(b.shape_index).bits;
    for (int r = 0; r < int(bm->rows()); r++)
      for (int c = 0; c < int(bm->columns()); c++)
        canvas[size_t((b.bottom + r) * cw + b.left + c)] += (*bm)[r][c];
  }
  for (int s = 1; s <= 15; s++) {
    const GRect rects[] = {GRect(0, 0, (width + s - 1) / s, (height + s - 1) / s),
                           GRect(1, 1, 3, 2), GRect(2, 0, (width + 10) / s, 70 / s + 1)};
    for (const GRect &rect : rects) {
      GP<GBitmap> out = image->get_bitmap(rect, s, 4);
      ASSERT_EQ(out->get_grays(), unsigned(s * s + 1));
      ASSERT_EQ(out->rowsize() % 4, 0u);
      for (int y = 0; y < rect.height(); y++)
        for (int x = 0; x < rect.width(); x++) {
          int count = 0;
          for (int r = (rect.ymin + y) * s; r < (rect.ymin + y + 1) * s; r++)
            for (int c = (rect.xmin + x) * s; c < (rect.xmin + x + 1) * s; c++)
              if (r < ch && c < cw)
                count += canvas[size_t(r * cw + c)];
          ASSERT_EQ((*out)[y][x], count & 0xFF) << "s=" << s << " x=" << x << " y=" << y;
        }
    }
  }
}

// The full-resolution mask made strip by strip straight into PBM rows is the
// packed form of get_bitmap: shapes across strip boundaries and page edges,
// compressed and plain shapes, parts of the page, and piles of blits whose
// counts reach 256 and wrap to white.
TEST(JB2Render, PackedBitmapIsThePackedCountedBitmap) {
  std::mt19937 rng(17);
  struct Case {
    int width, height, blits;
  } cases[] = {{61, 47, 40}, {2000, 300, 600}, {9000, 70, 200}, {1, 200, 5}, {13, 1, 3}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.width);
    GP<JB2Image> image = new JB2Image();
    image->set_dimension(c.width, c.height);
    for (int i = 0; i < 8; i++) {
      GP<GBitmap> bm = random_bitmap(rng, 1 + int(rng() % 90), 1 + int(rng() % 40), 50);
      if (i != 3)
        bm->compress();
      image->add_shape(JB2Shape{-1, bm});
    }
    image->add_shape(JB2Shape{-1, GP<GBitmap>()});
    for (int i = 0; i < c.blits; i++)
      image->add_blit(JB2Blit{uint16_t(rng() % (c.width + 40)), uint16_t(rng() % (c.height + 40)),
                              int(rng() % 9)});
    // A compressed shape piled 255 times at one place and 256 times at another.
    for (int i = 0; i < 511; i++)
      image->add_blit(JB2Blit{uint16_t(i < 255 ? 0 : c.width / 2), 0, 0});
    const GRect rects[] = {GRect(0, 0, c.width, c.height),
                           GRect(c.width / 3, c.height / 4, c.width - c.width / 3,
                                 c.height - c.height / 4)};
    for (const GRect &rect : rects) {
      if (rect.isempty())
        continue;
      const size_t row_bytes = size_t(rect.width() + 7) / 8;
      std::vector<unsigned char> expected(row_bytes * size_t(rect.height()));
      image->get_bitmap(rect, 1)->pack_rows(expected.data());
      std::vector<unsigned char> packed(expected.size(), 0xAA);
      image->get_packed_bitmap(rect, packed.data());
      ASSERT_EQ(packed, expected);
    }
  }
  // The plain shape in a strip makes it count like get_bitmap does; without
  // it, a pile of 256 compressed copies still comes out white.
  GP<JB2Image> pile = new JB2Image();
  pile->set_dimension(8, 8);
  GP<GBitmap> dot = new GBitmap(1, 1);
  (*dot)[0][0] = 1;
  dot->compress();
  pile->add_shape(JB2Shape{-1, dot});
  for (int i = 0; i < 256; i++)
    pile->add_blit(JB2Blit{2, 7, 0});
  unsigned char rows[8];
  pile->get_packed_bitmap(GRect(0, 0, 8, 8), rows);
  EXPECT_EQ(rows[0], 0);
  pile->add_blit(JB2Blit{3, 7, 0});
  pile->get_packed_bitmap(GRect(0, 0, 8, 8), rows);
  EXPECT_EQ(rows[0], 0x10);
}

// Shapes of more than 2048 x 2048 pixels are decoded three rows at a time
// and kept packed or as runs, whichever is smaller; they still refine, copy
// across the page's edge, render and count memory as small shapes do.
TEST(JB2Records, LargeShapesDecodeThreeRowsAtATime) {
  std::mt19937 rng(23);
  const int width = 2600, height = 2300;
  GP<GBitmap> noise = random_bitmap(rng, 2050, 2050, 50);
  GP<GBitmap> frame = new GBitmap(2049, 2060);  // mostly white: kept as runs
  for (int c = 3; c < 2060; c++)
    (*frame)[1][c] = (*frame)[2048][c] = 1;
  (*frame)[1000][1000] = 1;
  GP<GBitmap> refined = new GBitmap(*noise);
  for (int k = 0; k < 500; k++)
    (*refined)[int(rng() % 2050)][int(rng() % 2050)] ^= 1;

  JB2RecordWriter w;
  w.start(width, height);
  EXPECT_EQ(w.new_shape(JB2RecordWriter::NEW_SHAPE, *noise, 10, 20), 0);
  EXPECT_EQ(w.new_shape(JB2RecordWriter::NEW_SHAPE_LIBRARY, *frame), 1);
  w.refined_shape(JB2RecordWriter::REFINED_SHAPE_PAGE, 0, *refined, 300, 60, true);
  w.library_copy(1, 1500, 100, true);   // across the right edge
  w.library_copy(0, 2000, 150, false);  // again, of the packed one
  w.end();
  GP<JB2Image> image = decode(w.finish());

  const GBitmap *originals[] = {noise, frame, refined};
  ASSERT_EQ(image->get_shape_count(), 3);
  for (int i = 0; i < 3; i++)
    EXPECT_TRUE(same_pixels(*image->get_shape(i).bits, *originals[i])) << i;
  EXPECT_EQ(image->get_shape(2).parent, 0);
  EXPECT_NE(image->get_shapes().packed_rows(0), nullptr);
  EXPECT_EQ(image->get_shapes().packed_rows(1), nullptr);
  unsigned int usage = 68 + 8 * image->get_blit_count() + 8 * 3;
  for (int i = 0; i < 3; i++)
    usage += image->get_shape(i).bits->memory_usage();
  EXPECT_EQ(image->memory_usage(), usage);

  // The page painted by hand from the blits and the shapes written.
  std::vector<int> canvas(size_t(width) * height);
  ASSERT_EQ(image->get_blit_count(), 4);
  for (int i = 0; i < 4; i++) {
    const JB2Blit &b = image->get_blit(i);
    const GBitmap &bm = *originals[b.shape_index];
    for (int r = 0; r < int(bm.rows()) && b.bottom + r < height; r++)
      for (int c = 0; c < int(bm.columns()) && b.left + c < width; c++)
        canvas[size_t(b.bottom + r) * width + b.left + c] += bm[r][c];
  }
  GP<GBitmap> counted = image->get_bitmap(whole(*image));
  const size_t row_bytes = (width + 7) / 8;
  std::vector<unsigned char> packed(row_bytes * height);
  image->get_packed_bitmap(whole(*image), packed.data());
  for (int r = 0; r < height; r++)
    for (int c = 0; c < width; c++) {
      const int n = canvas[size_t(r) * width + c];
      ASSERT_EQ((*counted)[r][c], n) << r << "," << c;
      ASSERT_EQ((packed[size_t(height - 1 - r) * row_bytes + c / 8] >> (7 - c % 8)) & 1, n ? 1 : 0)
          << r << "," << c;
    }
}

// ---- round trips through our page encoder

void expect_round_trip(const GBitmap &page, const JB2EncodeOptions &options, int *counts = nullptr) {
  std::vector<unsigned char> bytes = jb2_encode_page(page, options, counts);
  GP<JB2Image> image = decode(bytes);
  ASSERT_EQ(image->get_width(), int(page.columns()));
  ASSERT_EQ(image->get_height(), int(page.rows()));
  GP<GBitmap> out = image->get_bitmap(whole(*image));
  EXPECT_TRUE(same_pixels(*out, page));
  for (int i = 0; i < image->get_shape_count(); i++)
    EXPECT_TRUE(image->get_shape(i).bits->is_compressed());
}

TEST(JB2RoundTrip, TextPageUsesShapesCopiesAndRefinements) {
  std::mt19937 rng(1);
  GP<GBitmap> page = text_page(rng, 700, 400, 30);
  int counts[12];
  JB2EncodeOptions options;
  options.comment = "scanned";
  expect_round_trip(*page, options, counts);
  for (int type : {0, 1, 4, 7, 10, 11})
    EXPECT_GT(counts[type], 0) << type;
  GP<JB2Image> image = decode(jb2_encode_page(*page, options));
  EXPECT_EQ(image->get_comment(), "scanned");
  EXPECT_GT(image->get_blit_count(), image->get_shape_count());  // copies
}

TEST(JB2RoundTrip, RandomPagesAndPictures) {
  std::mt19937 rng(2);
  struct Case {
    int width, height, percent;
  } cases[] = {{1, 1, 100}, {3, 200, 10}, {257, 61, 4}, {300, 300, 50}, {500, 300, 30}, {64, 64, 0},
               // runs that end on, just past and just short of a word of 64 pixels
               {64, 40, 100}, {128, 50, 50}, {65, 30, 70}, {63, 30, 70}};
  for (const Case &c : cases) {
    GP<GBitmap> page = random_bitmap(rng, c.height, c.width, c.percent);
    JB2EncodeOptions options;
    options.tile_size = 256;  // several tiles for the big picture
    expect_round_trip(*page, options);
  }
  // A frame, a big blob and a rule: page shapes and pictures next to text.
  GP<GBitmap> page = text_page(rng, 900, 700, 12);
  for (int c = 5; c < 895; c++)
    (*page)[3][c] = (*page)[696][c] = 1;
  for (int r = 3; r < 697; r++)
    (*page)[r][5] = (*page)[r][894] = 1;
  for (int r = 100; r < 260; r++)
    for (int c = 300; c < 300 + (r - 90); c++)
      (*page)[r][c] = 1;
  int counts[12];
  expect_round_trip(*page, JB2EncodeOptions(), counts);
  EXPECT_GT(counts[3], 0);
  EXPECT_GT(counts[8], 0);
  JB2EncodeOptions plain;
  plain.copies = plain.refinements = false;
  expect_round_trip(*page, plain);
}

// A scan's letters are all unlike one another, each a few pixels off its
// glyph, and there are far more of them than the encoder prices before it
// stops pricing the references far down a letter's list: the letters still
// come back exactly, and refinements still make the page smaller than
// coding each letter on its own.
TEST(JB2RoundTrip, NoisyLettersAreStillRefined) {
  std::mt19937 rng(9);
  GP<GBitmap> page = text_page(rng, 1400, 1100, 16);
  // Ragged edges: one in four of the ink pixels at a left or right edge is
  // taken off, so that no two letters come out alike and none come to touch.
  GBitmap edges(*page);
  for (int r = 1; r + 1 < int(page->rows()); r++)
    for (int c = 1; c + 1 < int(page->columns()); c++)
      if (edges[r][c] != edges[r][c + 1] && rng() % 4 == 0)
        (*page)[r][edges[r][c] ? c : c + 1] ^= 1;
  int counts[12];
  expect_round_trip(*page, JB2EncodeOptions(), counts);
  EXPECT_GT(counts[JB2Record::REFINED_SHAPE], 4 * counts[JB2Record::NEW_SHAPE]);
  JB2EncodeOptions plain;
  plain.refinements = false;
  EXPECT_LT(jb2_encode_page(*page).size(), jb2_encode_page(*page, plain).size());
}

// A page of dither, whose dots never repeat as shapes, is coded as one shape
// on its own, which is smaller there than matching its dots would be.
TEST(JB2RoundTrip, DitherFallsBackToDirectCoding) {
  const int width = 400, height = 300;
  GP<GBitmap> page = new GBitmap(height, width);
  // Error diffusion of a ramp from white on the left to black on the right.
  std::vector<double> here(width + 2, 0.0), below(width + 2, 0.0);
  for (int r = height - 1; r >= 0; r--) {
    for (int c = 0; c < width; c++) {
      const double v = 1.0 - double(c) / width + here[size_t(c + 1)];
      const int black = v < 0.5;
      (*page)[r][c] = (unsigned char)black;
      const double e = v - (black ? 0.0 : 1.0);
      here[size_t(c + 2)] += e * 7 / 16;
      below[size_t(c)] += e * 3 / 16;
      below[size_t(c + 1)] += e * 5 / 16;
      below[size_t(c + 2)] += e * 1 / 16;
    }
    here.swap(below);
    std::fill(below.begin(), below.end(), 0.0);
  }
  int counts[12];
  expect_round_trip(*page, JB2EncodeOptions(), counts);
  EXPECT_EQ(counts[8], 1);
  for (int type : {1, 2, 3, 4, 7})
    EXPECT_EQ(counts[type], 0) << type;
  JB2EncodeOptions matched;
  matched.direct_fallback = false;
  expect_round_trip(*page, matched, counts);
  EXPECT_GT(counts[1] + counts[3], 0);
  EXPECT_LT(jb2_encode_page(*page).size(), jb2_encode_page(*page, matched).size());
}

// Ordered dither repeats every few rows: stripes across the page, each a
// refinement of the one above, beat both matching and one direct shape, on a
// page short enough to try every way and on one tall enough to be sampled.
TEST(JB2RoundTrip, OrderedDitherIsCodedAsRefinedStripes) {
  static const int bayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
  for (int height : {300, 1300}) {
    SCOPED_TRACE(height);
    const int width = 333;
    GP<GBitmap> page = new GBitmap(height, width);
    for (int r = 0; r < height; r++)
      for (int c = 0; c < width; c++)
        (*page)[r][c] = (unsigned char)(bayer[r % 4][c % 4] < 16 * c / width);
    int counts[12];
    expect_round_trip(*page, JB2EncodeOptions(), counts);
    EXPECT_GT(counts[4], 0);
    EXPECT_EQ(counts[7], 0);
    JB2RecordWriter direct;
    direct.start(width, height);
    direct.non_shape_data(*page, 0, 0);
    direct.end();
    EXPECT_LT(2 * jb2_encode_page(*page).size(), direct.finish().size());
  }
}

// Shapes wider than a word of 64 pixels are compared for refinement like
// narrow ones: near copies of wide letters, a pixel or a column off, are
// coded as refinements of the first of them.
TEST(JB2RoundTrip, WideShapesAreRefinedToo) {
  std::mt19937 rng(12);
  for (int width : {70, 100, 126}) {
    SCOPED_TRACE(width);
    GP<GBitmap> base = new GBitmap(24, width);
    for (int r = 0; r < 24; r++)
      for (int c = 0; c < width; c++)
        (*base)[r][c] = (unsigned char)(r < 5 || c % 9 < 4 || (r + c) % 23 < 3);
    GBitmap page(300, 600);
    for (int k = 0; k < 12; k++) {
      const int x = 10 + (k % 4) * 140, y = 10 + (k / 4) * 90;
      const int cut = k % 3;  // columns taken off the right
      for (int r = 0; r < 24; r++)
        for (int c = 0; c < width - cut; c++)
          page[y + r][x + c] = (*base)[r][c] ^ (rng() % 80 == 0 ? 1 : 0);
    }
    int counts[12];
    JB2EncodeOptions options;
    options.direct_fallback = false;
    expect_round_trip(page, options, counts);
    EXPECT_GE(counts[4], 8);
  }
}

// A picture taller than the band its ways are tried on: a frame of ordered
// dither, one component, is coded as refined stripes, well below the size
// of coding it on its own.
TEST(JB2RoundTrip, TallPicturesAreTriedOnABand) {
  static const int bayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
  const int width = 600, height = 1000;
  GBitmap page(height, width);
  for (int r = 0; r < height; r++)
    for (int c = 0; c < width; c++)
      page[r][c] = (unsigned char)(r < 2 || r >= height - 2 || c < 2 || c >= width - 2 ||
                                   bayer[r % 4][c % 4] < 4 + 8 * c / width);
  int counts[12];
  JB2EncodeOptions options;
  options.direct_fallback = false;
  expect_round_trip(page, options, counts);
  EXPECT_GT(counts[4], 0);
  JB2RecordWriter direct;
  direct.start(width, height);
  direct.non_shape_data(page, 0, 0);
  direct.end();
  EXPECT_LT(2 * jb2_encode_page(page, options).size(), direct.finish().size());
}

// A tall page whose middle is dither and whose rest is text: the middle
// promises stripes, which are coded first, but the shapes win and the page
// is the shapes' coding, byte for byte.
TEST(JB2RoundTrip, ShapesStillWinWhereOnlyTheMiddleIsDither) {
  static const int bayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
  std::mt19937 rng(13);
  GP<GBitmap> page = text_page(rng, 800, 2400, 30);
  for (int r = 900; r < 1500; r++)
    for (int c = 0; c < 800; c++)
      (*page)[r][c] = (unsigned char)(bayer[r % 4][c % 4] < 6);
  int counts[12];
  expect_round_trip(*page, JB2EncodeOptions(), counts);
  EXPECT_GT(counts[7], 0);
  JB2EncodeOptions shapes_only;
  shapes_only.direct_fallback = false;
  EXPECT_EQ(jb2_encode_page(*page), jb2_encode_page(*page, shapes_only));
}

// A page given as packed rows, as a PBM file holds them, codes to the bytes
// of its bitmap, whichever way it takes: whatever lies past the last column
// of a row (pad bits, the rest of a longer stride) is no part of it.
TEST(JB2RoundTrip, PackedRowsCodeAsTheirBitmap) {
  static const int bayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
  std::mt19937 rng(17);
  GP<GBitmap> text = text_page(rng, 803, 1300, 25);
  GP<GBitmap> middle = text_page(rng, 421, 1400, 10);
  for (int r = 500; r < 900; r++)
    for (int c = 0; c < 421; c++)
      (*middle)[r][c] = (unsigned char)(bayer[r % 4][c % 4] < 6);
  GP<GBitmap> dither = new GBitmap(300, 197);
  for (int r = 0; r < 300; r++)
    for (int c = 0; c < 197; c++)
      (*dither)[r][c] = (unsigned char)(bayer[r % 4][c % 4] < 1 + 14 * c / 197);
  const GP<GBitmap> pages[] = {text, middle, dither, solid(1, 1), new GBitmap(1300, 77), solid(9, 64)};
  for (const GP<GBitmap> &page : pages) {
    const int w = int(page->columns()), h = int(page->rows());
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    const size_t stride = size_t(w + 7) / 8 + 3;
    std::vector<unsigned char> rows(stride * size_t(h), 0xFF);
    for (int y = 0; y < h; y++) {
      unsigned char *row = &rows[size_t(y) * stride];
      for (int x = 0; x < w; x++)
        if (!(*page)[h - 1 - y][x])
          row[x / 8] &= (unsigned char)~(0x80 >> (x % 8));
    }
    JB2PackedRows packed;
    packed.width = w;
    packed.height = h;
    packed.data = rows.data();
    packed.stride = stride;
    int counts[12], packed_counts[12];
    EXPECT_EQ(jb2_encode_page(packed, JB2EncodeOptions(), packed_counts),
              jb2_encode_page(*page, JB2EncodeOptions(), counts));
    EXPECT_TRUE(std::equal(counts, counts + 12, packed_counts));
  }
}

// Where dots crowd a part of a page of text, as a shaded box does, they are
// coded as a picture of that part, while the text stays shapes; small type,
// dots too by size, stays shapes where matching it costs less.
TEST(JB2RoundTrip, DotRegionsBecomePicturesWhereThatPays) {
  std::mt19937 rng(9);
  GP<GBitmap> page = text_page(rng, 900, 600, 20);
  for (int r = 100; r < 350; r++)
    for (int c = 200; c < 700; c++)
      if (rng() % 100 < 12)
        (*page)[r][c] = 1;
  int counts[12];
  expect_round_trip(*page, JB2EncodeOptions(), counts);
  EXPECT_GT(counts[8] + counts[4], 0);  // the box, as a picture
  EXPECT_GT(counts[7], 0);              // the text, as copies of its shapes
  JB2EncodeOptions no_regions;
  no_regions.dot_regions = no_regions.direct_fallback = false;
  EXPECT_LT(jb2_encode_page(*page).size(), jb2_encode_page(*page, no_regions).size());

  // Type of 5 x 7 pixels, every letter a dot by size: lines of letters from
  // a small alphabet, as text has them.
  GP<GBitmap> small = new GBitmap(300, 400);
  std::vector<GP<GBitmap>> glyphs;
  for (int g = 0; g < 12; g++) {
    // An outline and a random inside: one component, as a letter is.
    GP<GBitmap> glyph = random_bitmap(rng, 7, 5, 50);
    for (int r = 0; r < 7; r++)
      for (int c = 0; c < 5; c++)
        if (r == 0 || r == 6 || c == 0 || c == 4)
          (*glyph)[r][c] = 1;
    glyphs.push_back(glyph);
  }
  for (int y = 10; y + 7 < 290; y += 11)
    for (int x = 4 + int(rng() % 3); x + 5 < 396; x += 7 + int(rng() % 3))
      for (int r = 0; r < 7; r++)
        for (int c = 0; c < 5; c++)
          (*small)[y + r][x + c] = (*glyphs[rng() % glyphs.size()])[r][c];
  JB2EncodeOptions regions;
  regions.direct_fallback = false;
  expect_round_trip(*small, regions, counts);
  EXPECT_GT(counts[7], 100);
  EXPECT_EQ(counts[8], 0);
  EXPECT_EQ(jb2_encode_page(*small, regions), jb2_encode_page(*small, no_regions));
}

// Letters with dots: a dot above its stem goes with the stem as one shape; a
// dot far above, or one beside a letter, stays a shape of its own.
TEST(JB2RoundTrip, DotsJoinTheLetterUnderThem) {
  GBitmap page(60, 120);
  auto fill = [&page](int x0, int y0, int w, int h) {
    for (int r = y0; r < y0 + h; r++)
      for (int c = x0; c < x0 + w; c++)
        page[r][c] = 1;
  };
  for (int x = 10; x < 70; x += 10) {
    fill(x, 10, 3, 14);  // a stem, rows 10..23
    fill(x, 27, 3, 3);   // its dot, 3 rows above
  }
  fill(80, 10, 3, 14);
  fill(80, 45, 3, 3);  // far above: not a dot of this stem
  fill(90, 10, 3, 14);
  fill(95, 12, 3, 3);  // beside it
  int counts[12];
  expect_round_trip(page, JB2EncodeOptions(), counts);
  EXPECT_EQ(counts[1] + counts[4], 3);  // a dotted stem, a stem, a dot
  EXPECT_EQ(counts[7], 7);               // five dotted stems, a stem, a dot
  JB2EncodeOptions apart;
  apart.merge_marks = false;
  expect_round_trip(page, apart, counts);
  EXPECT_EQ(counts[1] + counts[4] + counts[7], 16);

  // A dot over the right end of a wide letter, which starts far to its left.
  GBitmap wide(40, 100);
  for (int r = 5; r < 17; r++)
    for (int c = 10; c < 70; c++)
      wide[r][c] = 1;
  for (int r = 20; r < 23; r++)
    for (int c = 66; c < 69; c++)
      wide[r][c] = 1;
  expect_round_trip(wide, JB2EncodeOptions(), counts);
  EXPECT_EQ(counts[1] + counts[3] + counts[4] + counts[7], 1);
}

// Letters that touch: a pair of letters found elsewhere on the page becomes
// two copies; a letter touching one that occurs nowhere else is cut out of the
// pair; a pair of near copies touching by a thin bridge is cut down the
// bridge. Letters at the page's left and bottom edges, and a comma hanging
// below its line, come back in place as well.
TEST(JB2RoundTrip, TouchingLettersAreCutIntoShapesOfThePage) {
  GBitmap page(120, 260);
  auto ring = [&page](int x0, int y0) {  // 10 x 14, a 2-pixel frame
    for (int r = 0; r < 14; r++)
      for (int c = 0; c < 10; c++)
        page[y0 + r][x0 + c] = r < 2 || r >= 12 || c < 2 || c >= 8;
  };
  auto wedge = [&page](int x0, int y0) {  // 10 x 14, filled below a diagonal
    for (int r = 0; r < 14; r++)
      for (int c = 0; c < 10; c++)
        page[y0 + r][x0 + c] = c <= r * 10 / 14;
  };
  auto bar = [&page](int x0, int y0) {  // 4 x 14 with a foot
    for (int r = 0; r < 14; r++)
      for (int c = 0; c < 4; c++)
        page[y0 + r][x0 + c] = 1;
    for (int c = 4; c < 7; c++)
      page[y0][x0 + c] = 1;
  };
  ring(0, 0);  // at the corner
  for (int x = 20; x < 80; x += 20) {
    ring(x, 60);
    wedge(x + 100, 60);
  }
  ring(20, 90);
  wedge(30, 90);  // touches the ring: two copies
  ring(60, 90);
  bar(70, 90);  // touches the ring: a copy and a new shape
  page[88][50] = page[87][50] = page[86][51] = 1;  // a comma under the line
  int counts[12];
  expect_round_trip(page, JB2EncodeOptions(), counts);
  EXPECT_EQ(counts[1] + counts[4], 4);  // ring, wedge, bar, comma
  EXPECT_EQ(counts[7], 12 - 4);
  // Near copies of both letters joined by a bridge of one pixel row.
  ring(120, 30);
  wedge(140, 30);
  page[30 + 5][120 + 5] = 1;
  page[30 + 9][140 + 9] = 1;
  for (int c = 130; c < 140; c++)
    page[30 + 13][c] = 1;
  expect_round_trip(page, JB2EncodeOptions(), counts);
  JB2EncodeOptions plain;
  plain.copies = false;
  expect_round_trip(page, plain);
  // Lines of six speckled letters starting 3 pixels from the left edge: a
  // copy there of a shape first coded further right, with white columns on
  // its left, must not be placed left of the page.
  std::mt19937 rng(1);
  std::vector<std::vector<unsigned char>> letters(6, std::vector<unsigned char>(7 * 9));
  for (auto &bits : letters) {
    for (auto &b : bits)
      b = rng() % 3 == 0;
    for (int y = 0; y < 9; y++)
      bits[size_t(y * 7 + 3)] = 1;
  }
  GBitmap lines(300, 600);
  for (int line = 4; line + 12 < 300; line += 14)
    for (int x = 3; x + 9 < 600; x += 9) {
      const auto &bits = letters[rng() % letters.size()];
      for (int y = 0; y < 9; y++)
        for (int c = 0; c < 7; c++)
          lines[line + y][x + c] = bits[size_t(y * 7 + c)];
    }
  expect_round_trip(lines, JB2EncodeOptions());
}

// The cost estimates follow what coding really takes, and once refinement
// has been learnt a shape refined from its own copy costs a fraction of
// coding it on its own.
TEST(JB2Records, CostEstimatesMatchTheCodedSize) {
  std::mt19937 rng(11);
  JB2RecordWriter w;
  w.start(400, 400);
  GP<GBitmap> first = random_bitmap(rng, 30, 20, 40);
  w.new_shape(JB2RecordWriter::NEW_SHAPE, *first, 0, 0);
  double estimate = 0;
  for (int i = 0; i < 40; i++) {
    GP<GBitmap> bm = random_bitmap(rng, 24, 24, 30);
    GP<GBitmap> near = new GBitmap(30, 20);
    for (int r = 0; r < 30; r++)
      for (int c = 0; c < 20; c++)
        (*near)[r][c] = (*first)[r][c] ^ (rng() % 50 == 0);
    estimate += w.direct_cost(*bm);
    w.direct_bitmap(*bm);
    estimate += w.cross_cost(*near, 0);
    w.refined_shape(JB2RecordWriter::REFINED_SHAPE_LIBRARY, 0, *near);
  }
  EXPECT_LT(w.cross_cost(*first, 0), w.direct_cost(*first) / 4);
  // A pricing told what it has to beat gives the same figure while it stays
  // within that, and once it is past, a figure past it but no more than the
  // whole.
  for (int i = 0; i < 5; i++) {
    GP<GBitmap> bm = random_bitmap(rng, 30, 20 + i, 10 * i);
    const double cost = w.cross_cost(*bm, 0);
    EXPECT_EQ(w.cross_cost(*bm, 0, cost), cost);
    const double stopped = w.cross_cost(*bm, 0, cost / 3);
    EXPECT_GT(stopped, cost / 3);
    EXPECT_LE(stopped, cost);
    // Priced with white margins laid around it, the ink costs what the
    // bitmap with those margins costs, whatever value marks its black.
    struct Margins {
      int left, right, top;
    } margins[] = {{0, 0, 0}, {2, 1, 0}, {0, 3, 2}, {1, 0, 1}};
    for (const Margins &m : margins) {
      GP<GBitmap> big = new GBitmap(30 + m.top, 20 + i + m.left + m.right);
      GP<GBitmap> dark = new GBitmap(30, 20 + i);
      for (int r = 0; r < 30; r++)
        for (int c = 0; c < 20 + i; c++) {
          (*big)[r][c + m.left] = (*bm)[r][c];
          (*dark)[r][c] = (*bm)[r][c] ? 255 : 0;
        }
      const double whole = w.cross_cost(*big, 0);
      EXPECT_EQ(w.cross_cost(*dark, m.left, m.right, m.top, 0), whole);
      EXPECT_EQ(w.cross_cost_again(0), whole);
      EXPECT_EQ(w.cross_cost_again(0, whole / 2), w.cross_cost(*big, 0, whole / 2));
      EXPECT_EQ(w.cross_cost(*bm, m.left, m.right, m.top, 0, whole / 2), w.cross_cost(*big, 0, whole / 2));
    }
    const double alone = w.direct_cost(*bm);
    EXPECT_EQ(w.direct_cost(*bm, alone), alone);
    const double cut = w.direct_cost(*bm, alone / 3);
    EXPECT_GT(cut, alone / 3);
    EXPECT_LE(cut, alone);
  }
  const double bits = 8.0 * double(w.finish().size());
  // The records around the bitmaps come on top.
  EXPECT_GT(bits, estimate);
  EXPECT_LT(bits, estimate * 1.02 + 1000);
}

// A writer that learns shapes instead of coding them prices what follows
// exactly as one that coded them.
TEST(JB2Records, LearntShapesPriceAsCodedOnes) {
  std::mt19937 rng(5);
  JB2RecordWriter coded, learnt;
  coded.start(400, 400);
  learnt.start(400, 400);
  for (int i = 0; i < 30; i++) {
    GP<GBitmap> bm = random_bitmap(rng, 10 + i % 7, 12 + i % 5, 35);
    coded.direct_bitmap(*bm);
    learnt.learn_direct(*bm);
  }
  for (int i = 0; i < 5; i++) {
    GP<GBitmap> bm = random_bitmap(rng, 20, 16 + i, 10 + 10 * i);
    EXPECT_EQ(learnt.direct_cost(*bm), coded.direct_cost(*bm));
  }
}

TEST(JB2RoundTrip, EmptyPages) {
  GBitmap white(30, 40);
  int counts[12];
  expect_round_trip(white, JB2EncodeOptions(), counts);
  EXPECT_EQ(counts[0] + counts[11], 2);
  GBitmap none(0, 0);
  GP<JB2Image> image = decode(jb2_encode_page(none));
  EXPECT_EQ(image->get_width(), 0);
  expect_error([&] { image->get_bitmap(GRect(0, 0, 1, 1)); },
               "Cannot create bitmap image for an unsized JB2Image object", unit, 221);
}

// ---- the record writer: every record type, decoded field by field

TEST(JB2Records, EveryRecordTypeDecodesToWhatWasWritten) {
  std::mt19937 rng(3);
  GP<GBitmap> a = random_bitmap(rng, 9, 7, 50), b = random_bitmap(rng, 12, 10, 50);
  GP<GBitmap> ring = new GBitmap(5, 6);  // ink box: columns 2..4, rows 1..3
  for (int r = 1; r <= 3; r++)
    for (int c = 2; c <= 4; c++)
      (*ring)[r][c] = 1;
  GP<GBitmap> a2 = random_bitmap(rng, 10, 6, 50), b2 = random_bitmap(rng, 13, 11, 50);
  GP<GBitmap> c = random_bitmap(rng, 4, 30, 50), d = random_bitmap(rng, 20, 20, 50);

  JB2RecordWriter w;
  w.start(200, 150, 1);
  std::string text("first\0cut", 9);
  w.comment(text);
  EXPECT_EQ(w.new_shape(JB2RecordWriter::NEW_SHAPE, *a, 10, 120), 0);
  EXPECT_EQ(w.new_shape(JB2RecordWriter::NEW_SHAPE_LIBRARY, *ring), 1);
  EXPECT_EQ(w.new_shape(JB2RecordWriter::NEW_SHAPE_PAGE, *b, 30, 118, false), -1);
  EXPECT_EQ(w.refined_shape(JB2RecordWriter::REFINED_SHAPE, 0, *a2, 45, 121, false), 2);
  EXPECT_EQ(w.refined_shape(JB2RecordWriter::REFINED_SHAPE_LIBRARY, 2, *b2), 3);
  EXPECT_EQ(w.refined_shape(JB2RecordWriter::REFINED_SHAPE_PAGE, 3, *b, 12, 80, true), -1);
  w.library_copy(1, 8, 19, false);
  w.library_copy(3, 199, 149, true);  // across the top right corner
  w.non_shape_data(*d, 150, 10);
  w.new_shape(JB2RecordWriter::NEW_SHAPE, *c, -1, 60, false);  // left edge 0 wraps
  w.comment("second");
  w.end(JB2RecordWriter::STOP_RECORD);
  w.new_shape(JB2RecordWriter::NEW_SHAPE, *c, 0, 0);  // after the end: never read
  GP<JB2Image> image = decode(w.finish());

  EXPECT_EQ(image->get_width(), 200);
  EXPECT_EQ(image->get_height(), 150);
  EXPECT_EQ(image->get_comment(), "second");
  struct Shape {
    int parent;
    GBitmap *bits;
  } shapes[] = {{-1, a}, {-1, ring}, {-1, b}, {0, a2}, {3, b2}, {4, b}, {-2, d}, {-1, c}};
  ASSERT_EQ(image->get_shape_count(), 8);
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(image->get_shape(i).parent, shapes[i].parent) << i;
    EXPECT_TRUE(same_pixels(*image->get_shape(i).bits, *shapes[i].bits)) << i;
  }
  struct Blit {
    int left, bottom, shape;
  } blits[] = {{10, 120, 0}, {30, 118, 2}, {45, 121, 3}, {12, 80, 5},
               {8, 19, 1},   {199, 149, 4}, {150, 10, 6}, {65535, 60, 7}};
  ASSERT_EQ(image->get_blit_count(), 8);
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(image->get_blit(i).left, blits[i].left) << i;
    EXPECT_EQ(image->get_blit(i).bottom, blits[i].bottom) << i;
    EXPECT_EQ(image->get_blit(i).shape_index, blits[i].shape) << i;
  }
}

TEST(JB2Records, CommentCutAtZeroAndSecondStartResets) {
  JB2RecordWriter w;
  w.start(10, 10);
  w.comment(std::string("ab\0c", 4));
  w.start(300, 20);
  w.new_shape(JB2RecordWriter::NEW_SHAPE, *solid(2, 2), 250, 5, false);
  w.end();
  GP<JB2Image> image = decode(w.finish());
  EXPECT_EQ(image->get_comment(), "ab");
  EXPECT_EQ(image->get_width(), 300);
  EXPECT_EQ(image->get_blit(0).left, 250);
  EXPECT_EQ(image->get_blit(0).bottom, 5);
}

// Locations coded by hand: a second start record resets the line but not the
// bottom that same-line shapes go on from; before any new line that bottom
// starts from the height of the first start record.
TEST(JB2Records, SameLineBottomSurvivesSecondStart) {
  GP<GBitmap> dot = solid(2, 2);
  JB2RecordWriter w;
  w.start(100, 50);
  w.record_type(JB2RecordWriter::NEW_SHAPE);
  w.absolute_size(2, 2);
  w.direct_bitmap(*dot);
  w.relative_location(false, 5, -7, 2, 2);  // left 0 + 5, bottom 50 - 7
  w.record_type(JB2RecordWriter::NEW_SHAPE_PAGE);
  w.absolute_size(2, 2);
  w.direct_bitmap(*dot);
  w.relative_location(true, 10, -40, 2, 2);  // left 0 + 10, top 50 - 40: bottom 9
  w.start(200, 80);
  w.record_type(JB2RecordWriter::NEW_SHAPE);
  w.absolute_size(2, 2);
  w.direct_bitmap(*dot);
  w.relative_location(false, 5, 3, 2, 2);  // left 0 + 5, bottom 9 + 3
  w.end();
  GP<JB2Image> image = decode(w.finish());
  ASSERT_EQ(image->get_blit_count(), 3);
  const int expect[][2] = {{4, 42}, {9, 8}, {4, 11}};  // 1-based positions stored 0-based
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(image->get_blit(i).left, expect[i][0]) << i;
    EXPECT_EQ(image->get_blit(i).bottom, expect[i][1]) << i;
  }
}

// Thousands of distinct numbers use up the cell pool; every later node is the
// shared cell, and decoding carries on in step with the writer.
TEST(JB2Records, CellPoolExhaustion) {
  std::mt19937 rng(4);
  JB2RecordWriter w;
  w.start(60000, 60000);
  w.new_shape(JB2RecordWriter::NEW_SHAPE_LIBRARY, *solid(1, 1));
  std::vector<JB2Blit> expect;
  for (int i = 0; i < 3000; i++) {
    JB2Blit b{uint16_t(rng() % 60000), uint16_t(rng() % 60000), 0};
    w.library_copy(0, b.left, b.bottom, rng() % 2);
    expect.push_back(b);
  }
  w.end();
  GP<JB2Image> image = decode(w.finish());
  ASSERT_EQ(image->get_blit_count(), 3000);
  for (int i = 0; i < 3000; i++) {
    ASSERT_EQ(image->get_blit(i).left, expect[size_t(i)].left) << i;
    ASSERT_EQ(image->get_blit(i).bottom, expect[size_t(i)].bottom) << i;
  }
}

// ---- the context walks against the plain rules

// A pixel of bm, 0 outside it: the rules' view of a shape.
struct PixelOf {
  const GBitmap &bm;
  int operator()(int r, int c) const {
    return r >= 0 && r < int(bm.rows()) && c >= 0 && c < int(bm.columns()) ? bm[r][c] : 0;
  }
};

// The contexts a walk hands out, in order, with the pixels it codes; the
// pixel (a byte of the shape) identifies where the walk is.
struct Recorder {
  ZPContext *contexts;
  std::vector<int> &seen;
  int operator()(ZPContext &ctx, unsigned char &pixel) const {
    seen.push_back(int(&ctx - contexts));
    return pixel;
  }
};

TEST(JB2Contexts, DirectWalkIsTheTemplatePixelByPixel) {
  std::mt19937 rng(21);
  ZPContext contexts[1024] = {};
  for (int round = 0; round < 60; round++) {
    const int rows = int(rng() % 12), columns = int(rng() % 40);
    GP<GBitmap> bm = random_bitmap(rng, rows, columns, int(rng() % 100));
    bm->minborder(3);
    std::vector<int> seen, want;
    jb2_walk_direct(*bm, contexts, Recorder{contexts, seen});
    for (int r = rows - 1; r >= 0 && columns > 0; r--)
      for (int c = 0; c < columns; c++)
        want.push_back(jb2_direct_context(PixelOf{*bm}, r, c));
    ASSERT_EQ(seen, want) << rows << "x" << columns;
  }
}

TEST(JB2Contexts, CrossWalkIsTheTemplatePixelByPixel) {
  std::mt19937 rng(22);
  ZPContext contexts[2048] = {};
  for (int round = 0; round < 200; round++) {
    const int rows = int(rng() % 10), columns = int(rng() % 30);
    const int ref_rows = int(rng() % 14), ref_columns = int(rng() % 36);
    GP<GBitmap> bm = random_bitmap(rng, rows, columns, int(rng() % 100));
    GP<GBitmap> ref = random_bitmap(rng, ref_rows, ref_columns, int(rng() % 100));
    bm->minborder(2);
    // Near the reference, partly over it and well off it.
    const int reach = round % 4 == 0 ? 60 : 6;
    const JB2CrossOffset at{int(rng() % unsigned(2 * reach + 1)) - reach,
                            int(rng() % unsigned(2 * reach + 1)) - reach};
    // Any border: a reference whose own border is too narrow is read through a window.
    ref->minborder(int(rng() % 5));
    std::vector<int> seen, want;
    jb2_walk_cross(*bm, *ref, at, contexts, Recorder{contexts, seen});
    for (int r = rows - 1; r >= 0 && columns > 0; r--)
      for (int c = 0; c < columns; c++)
        want.push_back(jb2_cross_context(PixelOf{*bm}, PixelOf{*ref}, at, r, c));
    ASSERT_EQ(seen, want) << rows << "x" << columns << " over " << ref_rows << "x" << ref_columns
                          << " at " << at.dx << "," << at.dy;
  }
}

// ---- damaged streams

class WideJB2Codec : public JB2Codec {
public:
  explicit WideJB2Codec(ByteStream &s) : JB2Codec(s) { record_type_high = 15; }
};

// A codec whose dictionary may hold only 64 bytes for each byte of its
// stream, with nothing to start from.
class LeanJB2Codec : public JB2Codec {
public:
  explicit LeanJB2Codec(ByteStream &s) : JB2Codec(s) { dictionary_base = 0; }
};

// Real pages spend bytes of their stream on every shape, far more than the
// dictionary's 64 bytes a byte need; thousands of identical library shapes
// in a few bytes are refused before they take the memory.
TEST(JB2Errors, DictionaryFollowsTheStream) {
  std::mt19937 rng(7);
  auto decode_lean = [](const std::vector<unsigned char> &bytes, JB2Image &image) {
    StaticByteStream in(bytes.data(), int(bytes.size()));
    LeanJB2Codec codec(in);
    codec.decode_image(image);
  };
  for (const GP<GBitmap> &page : {text_page(rng, 700, 400, 30), random_bitmap(rng, 200, 300, 5)}) {
    GP<JB2Image> image = new JB2Image();
    const std::vector<unsigned char> bytes = jb2_encode_page(*page);
    try {
      decode_lean(bytes, *image);
    } catch (const GException &exc) {
      FAIL() << exc.get_cause() << " after " << image->get_shape_count() << " shapes from "
             << bytes.size() << " bytes";
    }
    EXPECT_TRUE(same_pixels(*image->get_bitmap(whole(*image)), *page));
  }
  JB2RecordWriter w;
  w.start(10, 10);
  for (int i = 0; i < 20000; i++)
    w.new_shape(JB2RecordWriter::NEW_SHAPE_LIBRARY, *solid(1, 1));
  w.end();
  const std::vector<unsigned char> bytes = w.finish();
  ASSERT_LT(bytes.size(), 2000u);
  GP<JB2Image> image = new JB2Image();
  expect_error([&] { decode_lean(bytes, *image); },
               "Not enough memory allowed for this image (limit 0 MiB)", unit, 1147);
  EXPECT_LT(image->get_shape_count(), 20000);
  EXPECT_EQ(decode(bytes)->get_shape_count(), 20000);  // with the usual 48 MiB to start from
  // A large shape's packed rows are counted before they are taken.
  GP<GBitmap> blank = new GBitmap(3000, 3000);
  (*blank)[1500][1500] = 1;
  JB2RecordWriter big;
  big.start(3000, 3000);
  big.new_shape(JB2RecordWriter::NEW_SHAPE_PAGE, *blank, 0, 0);
  big.end();
  GP<JB2Image> one = new JB2Image();
  expect_error([&] { decode_lean(big.finish(), *one); },
               "Not enough memory allowed for this image (limit 0 MiB)", unit, 1147);
  EXPECT_EQ(one->get_shape_count(), 0);
}

TEST(JB2Errors, DamagedStreams) {
  const char *no_start = "Corrupted file: No start record";
  {
    JB2RecordWriter w;
    w.new_shape(JB2RecordWriter::NEW_SHAPE, *solid(2, 2), 1, 1);
    expect_decode_error(w.finish(), no_start, unit, 590);
  }
  {
    JB2RecordWriter w;
    w.new_shape(JB2RecordWriter::NEW_SHAPE_PAGE, *solid(2, 2), 1, 1);
    expect_decode_error(w.finish(), no_start, unit, 590);
  }
  {
    JB2RecordWriter w;
    w.non_shape_data(*solid(2, 2), 1, 1);
    expect_decode_error(w.finish(), no_start, unit, 671);
  }
  {
    JB2RecordWriter w;
    w.new_shape(JB2RecordWriter::NEW_SHAPE_LIBRARY, *solid(2, 2));
    w.end();
    expect_decode_error(w.finish(), no_start, unit, 1350);
  }
  for (int type : {4, 5, 6, 7}) {
    JB2RecordWriter w;
    w.start(10, 10);
    if (type == 7)
      w.library_copy(0, 1, 1);
    else
      w.refined_shape(type, 0, *solid(2, 2));
    expect_decode_error(w.finish(), "Illegal GArray subscript", "..\\include\\GContainer.h", 907);
  }
  {
    JB2RecordWriter w;
    w.start(10, 10);
    w.record_type(1);
    w.absolute_size(65536, 1);
    expect_decode_error(w.finish(), "Corrupted file: Shape size out of range", unit, 1140);
  }
  {
    JB2RecordWriter w;
    w.start(10, 10);
    w.new_shape(JB2RecordWriter::NEW_SHAPE_LIBRARY, *solid(3, 3));
    w.record_type(JB2RecordWriter::REFINED_SHAPE);
    w.match_index(0);
    w.relative_size(-4, 0);
    expect_decode_error(w.finish(), "Corrupted file: Shape size out of range", unit, 1140);
  }
  {
    // A zero-sized shape still has its border bytes, which cannot be compressed.
    JB2RecordWriter w;
    w.start(10, 10);
    w.new_shape(JB2RecordWriter::NEW_SHAPE, GBitmap(0, 0), 1, 1);
    expect_decode_error(w.finish(), "Uninitialized bitmap", "..\\source\\GBitmap.cpp", 816);
  }
  {
    // The data stops in the middle of a shape.
    std::mt19937 rng(9);
    JB2RecordWriter w;
    w.start(300, 300);
    w.new_shape(JB2RecordWriter::NEW_SHAPE, *random_bitmap(rng, 200, 200, 50), 1, 1);
    w.end();
    std::vector<unsigned char> bytes = w.finish();
    bytes.resize(bytes.size() / 2);
    expect_decode_error(bytes, "EOF", "..\\source\\ZPCodec.cpp", 645);
  }
  {
    JB2RecordWriter w;
    w.start(10, 10);
    w.record_type(12, 15);
    std::vector<unsigned char> bytes = w.finish();
    StaticByteStream in(bytes.data(), int(bytes.size()));
    WideJB2Codec codec(in);
    GP<JB2Image> image = new JB2Image();
    expect_error([&] { codec.decode_image(*image); }, "Corrupted file: Unknown record type", unit,
                 1131);
  }
}

TEST(JB2Errors, CodecDecodesOneImageOnly) {
  JB2RecordWriter w;
  w.start(10, 10);
  w.end();
  w.start(10, 10);
  w.end();
  std::vector<unsigned char> bytes = w.finish();
  StaticByteStream in(bytes.data(), int(bytes.size()));
  JB2Codec codec(in);
  GP<JB2Image> image = new JB2Image();
  codec.decode_image(*image);
  EXPECT_EQ(image->get_width(), 10);
  expect_error([&] { codec.decode_image(*image); },
               "Please use a fresh JB2Codec to code a new image", unit, 1226);
}

}  // namespace
