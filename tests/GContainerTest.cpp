#include "GContainer.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "ExpectError.h"
#include "GException.h"
#include "GSmartPointer.h"

namespace {

const char header_file[] = "..\\include\\GContainer.h";

template <class F> void expect_error(F f, const std::string &message, int line) {
  expect_thrown(f, header_file, message, line);
}

struct Growth {
  int lo, hi;
  int alloc_lo, alloc_hi;
};

TEST(GArray, GrowsDownwardFirstByTheClampedSpan) {
  // Each step starts from the storage the previous one left.
  const Growth steps[] = {
      {0, 0, 0, 0}, {0, 1, 0, 8}, {0, 9, 0, 16}, {0, 20, 0, 32}, {-3, 20, -32, 32},
      {-3, 5, -32, 32},  // fits: no reallocation
      {-40, 5, -96, 32},  // one downward step of the span, 64
  };
  GArray<int> a;
  for (const Growth &g : steps) {
    a.resize(g.lo, g.hi);
    EXPECT_EQ(a.lbound(), g.lo);
    EXPECT_EQ(a.hbound(), g.hi);
    EXPECT_EQ(a.size(), g.hi - g.lo + 1);
    EXPECT_EQ(a.allocated_lo(), g.alloc_lo) << g.lo << ".." << g.hi;
    EXPECT_EQ(a.allocated_hi(), g.alloc_hi) << g.lo << ".." << g.hi;
  }
}

TEST(GArray, FreshGrowthFromEmpty) {
  const Growth cases[] = {
      {0, 1023, 0, 1024},
      {0, 70000, 0, 98304},  // doubling up to 65536, then steps of at most 32768
      {-10, -10, -10, -10},
      {-3, 2, -3, 5},  // the first block starts at lo and grows upward
  };
  for (const Growth &g : cases) {
    GArray<unsigned char> a;
    a.resize(g.lo, g.hi);
    EXPECT_EQ(a.allocated_lo(), g.alloc_lo) << g.lo << ".." << g.hi;
    EXPECT_EQ(a.allocated_hi(), g.alloc_hi) << g.lo << ".." << g.hi;
  }
}

TEST(GArray, NegativeLowBoundStartsZeroed) {
  GArray<int> a;
  a.resize(-3, 2);
  EXPECT_EQ(a.size(), 6);
  for (int i = -3; i <= 2; i++)
    EXPECT_EQ(a[i], 0);
}

TEST(GArray, SubscriptsAreTestedAgainstTheBounds) {
  GArray<int> a;
  expect_error([&] { a[0]; }, "Illegal GArray subscript", 907);
  a.resize(-2, 3);
  a[-2] = 7;
  a[3] = 9;
  const GArray<int> &c = a;
  EXPECT_EQ(c[-2], 7);
  EXPECT_EQ(c[3], 9);
  expect_error([&] { a[-3]; }, "Illegal GArray subscript", 907);
  expect_error([&] { a[4]; }, "Illegal GArray subscript", 907);
  expect_error([&] { c[-3]; }, "Illegal GArray subscript", 907);
  expect_error([&] { c[4]; }, "Illegal GArray subscript", 907);
}

TEST(GArray, ResizeToEmptyAndBadBounds) {
  GArray<int> a;
  a.resize(0, 9);
  a[4] = 44;
  expect_error([&] { a.resize(5, 3); }, "Invalid low and high bounds in GArray resize", 979);
  EXPECT_EQ(a.lbound(), 0);  // unchanged
  EXPECT_EQ(a.hbound(), 9);
  EXPECT_EQ(a[4], 44);

  a.resize(5, 4);
  EXPECT_EQ(a.size(), 0);
  EXPECT_EQ(a.lbound(), 5);
  EXPECT_EQ(a.hbound(), 4);
  EXPECT_EQ(a.allocated_lo(), 5);  // storage freed
  EXPECT_EQ(a.allocated_hi(), 4);
  expect_error([&] { a[5]; }, "Illegal GArray subscript", 907);
  a.resize(5, 5);  // a fresh block: zero
  EXPECT_EQ(a[5], 0);
}

TEST(GArray, PlainElementsComeBackWithTheirFormerValues) {
  GArray<int> a;
  a.resize(0, 9);
  for (int i = 0; i <= 9; i++)
    a[i] = 100 + i;
  int *addr5 = &a[5];
  a.resize(0, 3);
  a.resize(-2, 12);  // below the storage 0..16: a new block
  EXPECT_NE(&a[5], addr5);  // growing past the storage moves the elements
  for (int i = 0; i <= 3; i++)
    EXPECT_EQ(a[i], 100 + i);
  for (int i = 4; i <= 12; i++)
    EXPECT_EQ(a[i], 0) << i;  // fresh storage is zero, old values stay behind
  EXPECT_EQ(a[-2], 0);

  GArray<int> b;
  b.resize(0, 9);
  for (int i = 0; i <= 9; i++)
    b[i] = 100 + i;
  int *first = &b[0];
  b.resize(2, 3);
  b.resize(0, 16);  // back within the storage: nothing moves, nothing is cleared
  EXPECT_EQ(&b[0], first);
  for (int i = 0; i <= 9; i++)
    EXPECT_EQ(b[i], 100 + i) << i;
  for (int i = 10; i <= 16; i++)
    EXPECT_EQ(b[i], 0) << i;
}

// A plain record like the JB2 blit: no constructor of its own.
struct Blit {
  uint16_t left, bottom;
  int32_t shape;
};

TEST(GArray, PlainRecordsKeepTheirBytes) {
  GArray<Blit> a;
  a.resize(0, 2);
  a[2] = Blit{1, 2, 3};
  a.resize(0, 0);
  a.resize(0, 2);
  EXPECT_EQ(a[2].left, 1);
  EXPECT_EQ(a[2].bottom, 2);
  EXPECT_EQ(a[2].shape, 3);
}

struct Obj : GPEnabled {
  static int alive;
  Obj() { alive++; }
  ~Obj() override { alive--; }
};
int Obj::alive = 0;

// Like a JB2 shape: an index and a smart pointer.
struct Shape {
  int parent;
  GP<Obj> bits;
};

TEST(GArray, SmartPointerElementsAreCountedAndReleased) {
  Obj::alive = 0;
  {
    GArray<Shape> a;
    a.resize(0, 3);
    for (int i = 0; i <= 3; i++) {
      EXPECT_TRUE(!a[i].bits);
      a[i].parent = i;
      a[i].bits = new Obj;
    }
    Obj *kept = a[1].bits;
    a.resize(0, 1);  // elements 2 and 3 are destroyed
    EXPECT_EQ(Obj::alive, 2);
    a.resize(0, 3);  // and come back as null
    EXPECT_TRUE(!a[2].bits);
    EXPECT_TRUE(!a[3].bits);

    GArray<Shape> copy(a);
    EXPECT_EQ(kept->get_count(), 2);
    EXPECT_EQ(copy[1].parent, 1);
    a.resize(-100, 100);  // reallocation copies the pointers and releases the old ones
    EXPECT_EQ(kept->get_count(), 2);
    EXPECT_EQ(a[1].bits.get(), kept);
    EXPECT_TRUE(!a[-100].bits);

    GArray<Shape> assigned;
    assigned = copy;
    EXPECT_EQ(kept->get_count(), 3);
    a.resize(0, -1);
    EXPECT_EQ(kept->get_count(), 2);
    EXPECT_EQ(Obj::alive, 2);
  }
  EXPECT_EQ(Obj::alive, 0);
}

TEST(GArray, CopiesAreIndependent) {
  GArray<int> a;
  a.resize(-1, 1);
  a[-1] = 5;
  GArray<int> b(a);
  b[-1] = 6;
  EXPECT_EQ(a[-1], 5);
  EXPECT_EQ(b.lbound(), -1);
  EXPECT_EQ(b.hbound(), 1);

  GArray<int> empty;
  empty.resize(5, 4);
  GArray<int> empty_copy(empty);
  EXPECT_EQ(empty_copy.lbound(), 5);
  EXPECT_EQ(empty_copy.hbound(), 4);
}

TEST(GArray, PositionsWalkTheElementsInUse) {
  GArray<int> a, other;
  EXPECT_FALSE(a.first_position());
  EXPECT_FALSE(a.last_position());
  a.resize(-1, 1);
  other.resize(0, 5);
  a[-1] = 10;
  a[0] = 20;
  a[1] = 30;
  int sum = 0, count = 0;
  for (ContainerPos p = a.first_position(); p; a.next_position(p)) {
    sum += *static_cast<int *>(a.element_at(p));
    count++;
  }
  EXPECT_EQ(sum, 60);
  EXPECT_EQ(count, 3);
  ContainerPos p;
  a.last_position(p);
  EXPECT_EQ(p.index, 1);
  a.previous_position(p);
  EXPECT_EQ(*static_cast<int *>(a.element_at(p, 0)), 20);
  a.previous_position(p);
  a.previous_position(p);
  EXPECT_FALSE(p);
  ContainerPos foreign = other.first_position();
  EXPECT_EQ(a.element_at(foreign), nullptr);
  a.next_position(foreign);
  EXPECT_FALSE(foreign);
}

}  // namespace
