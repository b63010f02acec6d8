#include "JB2ShapeStore.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "ExpectError.h"

namespace {

GP<GBitmap> random_bitmap(std::mt19937 &rng, int rows, int columns, int per_mille) {
  GP<GBitmap> bm = new GBitmap(rows, columns);
  for (int r = 0; r < rows; r++)
    for (int c = 0; c < columns; c++)
      (*bm)[r][c] = int(rng() % 1000) < per_mille ? 1 : 0;
  return bm;
}

// The pixels a walk hands out, as a bitmap.
GP<GBitmap> walked(const JB2ShapeStore &store, int i) {
  GP<GBitmap> bm = new GBitmap(store.rows(i), store.columns(i));
  int last_row = store.rows(i);
  store.walk(i, 0, [&](int row, int a, int b) {
    EXPECT_LE(row, last_row);  // from the top row down
    last_row = row;
    for (int c = a; c < b; c++)
      (*bm)[row][c] += 1;
  });
  return bm;
}

void expect_same(const GBitmap &a, const GBitmap &b) {
  ASSERT_EQ(a.rows(), b.rows());
  ASSERT_EQ(a.columns(), b.columns());
  for (int r = 0; r < int(a.rows()); r++)
    for (int c = 0; c < int(a.columns()); c++)
      ASSERT_EQ(a[r][c] != 0, b[r][c] != 0) << r << "," << c;
}

// Every kind of shape comes back pixel for pixel, whichever form the store
// keeps it in, with the memory figure of its compressed bitmap.
TEST(JB2ShapeStore, ShapesComeBackAsTheyWentIn) {
  std::mt19937 rng(11);
  struct Case {
    int rows, columns, per_mille;
    bool compressed, packed;
  } cases[] = {
      {1, 1, 1000, false, false},  // runs in the entry
      {1, 1, 0, true, false},
      {3, 5, 500, false, false},
      {40, 300, 5, true, false},      // runs in the pool
      {200, 200, 500, false, true},   // noise: packed rows are smaller
      {64, 999, 400, true, true},
      {1, 16383, 0, false, false},    // the longest run there is
  };
  JB2ShapeStore store;
  std::vector<GP<GBitmap>> in;
  for (const Case &c : cases) {
    GP<GBitmap> bm = random_bitmap(rng, c.rows, c.columns, c.per_mille);
    GP<GBitmap> compressed = new GBitmap(*bm);
    compressed->compress();
    store.add(store.size() - 1, c.compressed ? compressed : bm);
    in.push_back(bm);
    const int i = store.size() - 1;
    SCOPED_TRACE(i);
    EXPECT_EQ(store.parent(i), i - 1);
    EXPECT_TRUE(store.has_bits(i));
    EXPECT_EQ(store.packed_rows(i) != nullptr, c.packed);
    EXPECT_EQ(store.memory_usage(i), compressed->memory_usage());
    GP<GBitmap> back = store.bitmap(i);
    EXPECT_TRUE(back->is_compressed());
    expect_same(*back, *bm);
    expect_same(*walked(store, i), *bm);
    expect_same(*store.expanded(i, 3), *bm);
    EXPECT_EQ(store.expanded(i, 3)->get_border(), 3u);
  }
  // Entries without pixels, or with none to keep.
  store.add(-2, nullptr);
  EXPECT_FALSE(store.has_bits(store.size() - 1));
  EXPECT_EQ(store.parent(store.size() - 1), -2);
  EXPECT_EQ(store.memory_usage(store.size() - 1), 0u);
  EXPECT_FALSE(store.bitmap(store.size() - 1));
  GBitmap empty(0, 7);
  store.add(-1, &empty);
  EXPECT_TRUE(store.has_bits(store.size() - 1));
  EXPECT_EQ(store.memory_usage(store.size() - 1), 34u);
  EXPECT_EQ(store.bitmap(store.size() - 1)->columns(), 7u);
  // Earlier shapes stay where they were as the store grows.
  for (size_t i = 0; i < in.size(); i++)
    expect_same(*store.bitmap(int(i)), *in[i]);
  store.clear();
  EXPECT_EQ(store.size(), 0);
}

// Packed rows are kept as runs when runs are smaller, and refused like a
// compressed bitmap when a run is too long for run-length storage.
TEST(JB2ShapeStore, PackedRowsKeepTheSmallerForm) {
  std::mt19937 rng(12);
  JB2ShapeStore store;
  for (int per_mille : {1, 500}) {
    GP<GBitmap> bm = random_bitmap(rng, 700, 3001, per_mille);
    std::vector<unsigned char> packed(700 * ((3001 + 7) / 8));
    bm->pack_rows(packed.data());
    store.add_packed(-1, 700, 3001, packed.data());
    const int i = store.size() - 1;
    EXPECT_EQ(store.packed_rows(i) != nullptr, per_mille == 500);
    bm->compress();
    EXPECT_EQ(store.memory_usage(i), bm->memory_usage());
    expect_same(*store.bitmap(i), *bm);
    expect_same(*walked(store, i), *bm);
  }
  std::vector<unsigned char> white(2048, 0);
  expect_thrown([&] { store.add_packed(-1, 1, 16384, white.data()); }, "..\\source\\GBitmap.cpp",
                "RLE: run length overflow", 850);
}

}  // namespace
