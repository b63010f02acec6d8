/*
 * Checks the rectangle arithmetic: construction from origin and size, containment, emptiness, and
 * the three operations that change a rectangle in place. Translate, inflate and intersect return 1
 * for a non-empty result and 0 for an empty one, and an empty result is reset to zeros in all four
 * edges. expect_rect compares the stored edges directly, so that reset is visible.
 */
#include "GRect.h"

#include <gtest/gtest.h>

namespace {

void expect_rect(const GRect &r, int xmin, int ymin, int xmax, int ymax) {
  EXPECT_EQ(r.xmin, xmin);
  EXPECT_EQ(r.ymin, ymin);
  EXPECT_EQ(r.xmax, xmax);
  EXPECT_EQ(r.ymax, ymax);
}

TEST(GRect, ConstructionFromOriginAndSize) {
  expect_rect(GRect(), 0, 0, 0, 0);
  // The last two arguments are width and height, so the maximum edges are 64 + 82 = 146 and 26 +
  // 181 = 207.
  GRect r(64, 26, 82, 181);
  expect_rect(r, 64, 26, 146, 207);
  EXPECT_EQ(r.width(), 82);
  EXPECT_EQ(r.height(), 181);
  EXPECT_FALSE(r.isempty());
}

TEST(GRect, MaximumEdgesAreExcluded) {
  GRect r(2, 3, 4, 5);  // columns 2..5, rows 3..7
  EXPECT_TRUE(r.contains(2, 3));
  EXPECT_TRUE(r.contains(5, 7));
  EXPECT_FALSE(r.contains(6, 3));
  EXPECT_FALSE(r.contains(2, 8));
  EXPECT_FALSE(r.contains(1, 3));
  EXPECT_FALSE(r.contains(2, 2));
  // With zero width not even the origin is inside.
  EXPECT_FALSE(GRect(2, 3, 0, 5).contains(2, 3));
}

TEST(GRect, EmptinessIsAnyNonPositiveExtent) {
  EXPECT_TRUE(GRect(5, 5, 0, 3).isempty());
  EXPECT_TRUE(GRect(5, 5, 3, 0).isempty());
  EXPECT_TRUE(GRect(5, 5, -1, 3).isempty());
  EXPECT_FALSE(GRect(-5, -5, 1, 1).isempty());
}

TEST(GRect, TranslateKeepsSizeOrNormalisesEmpty) {
  GRect r(1, 2, 3, 4);
  EXPECT_EQ(r.translate(-5, 10), 1);
  expect_rect(r, -4, 12, -1, 16);
  // The height of 9 and the position are lost too, since one zero extent makes the whole rectangle
  // empty.
  GRect flat(7, 7, 0, 9);
  EXPECT_EQ(flat.translate(100, -100), 0);
  expect_rect(flat, 0, 0, 0, 0);
  GRect zero;
  EXPECT_EQ(zero.translate(3, 3), 0);
  expect_rect(zero, 0, 0, 0, 0);
}

TEST(GRect, InflateGrowsAndShrinks) {
  GRect r(10, 10, 10, 10);
  EXPECT_EQ(r.inflate(3, 1), 1);
  expect_rect(r, 7, 9, 23, 21);
  EXPECT_EQ(r.inflate(-3, -1), 1);
  expect_rect(r, 10, 10, 20, 20);
  GRect thin(10, 10, 10, 10);
  // Both vertical edges meet at 15: 10 + 5 and 20 - 5.
  EXPECT_EQ(thin.inflate(-5, 0), 0);  // width exactly zero
  expect_rect(thin, 0, 0, 0, 0);
  GRect gone(10, 10, 10, 10);
  EXPECT_EQ(gone.inflate(0, -6), 0);  // height negative
  expect_rect(gone, 0, 0, 0, 0);
}

struct Overlap {
  GRect a, b;
  int result;
  GRect expected;
};

TEST(GRect, IntersectInPlaceMatchesDistinctCopies) {
  // The first case takes the larger minima and the smaller maxima: x from 5 to min(10, 15), y from
  // 0 to min(10, 5).
  const Overlap cases[] = {
      {GRect(0, 0, 10, 10), GRect(5, -5, 10, 10), 1, GRect(5, 0, 5, 5)},
      {GRect(0, 0, 10, 10), GRect(2, 3, 4, 5), 1, GRect(2, 3, 4, 5)},
      {GRect(0, 0, 10, 10), GRect(20, 20, 5, 5), 0, GRect()},  // disjoint
      {GRect(0, 0, 10, 10), GRect(10, 0, 5, 10), 0, GRect()},  // touching edge
      {GRect(0, 0, 10, 10), GRect(0, 10, 10, 5), 0, GRect()},
      {GRect(-8, -8, 4, 4), GRect(-6, -9, 1, 20), 1, GRect(-6, -8, 1, 4)},
  };
  for (const Overlap &c : cases) {
    GRect target;
    EXPECT_EQ(target.intersect(c.a, c.b), c.result);
    expect_rect(target, c.expected.xmin, c.expected.ymin, c.expected.xmax, c.expected.ymax);
    GRect in_place = c.a;
    // The target is also a source here, so storing an edge before both inputs have been read would
    // spoil the result.
    EXPECT_EQ(in_place.intersect(in_place, c.b), c.result);
    expect_rect(in_place, c.expected.xmin, c.expected.ymin, c.expected.xmax, c.expected.ymax);
    GRect second = c.b;
    EXPECT_EQ(second.intersect(c.a, second), c.result);
    expect_rect(second, c.expected.xmin, c.expected.ymin, c.expected.xmax, c.expected.ymax);
    GRect self = c.a;
    // Target and both sources are one object. Each a in the table is non-empty, so it has to come
    // back unchanged.
    EXPECT_EQ(self.intersect(self, self), 1);
    expect_rect(self, c.a.xmin, c.a.ymin, c.a.xmax, c.a.ymax);
  }
}

}  // namespace
