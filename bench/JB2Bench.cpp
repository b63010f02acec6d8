// Decoding and rendering a JB2 mask: a 300 dpi letter page of text.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "ByteStream.h"
#include "GBitmap.h"
#include "GRect.h"
#include "JB2Encoder.h"
#include "JB2Image.h"

namespace {

// Times JB2 decoding and rendering, together and apart, on a synthetic page of text. Random glyph
// shapes are stamped in lines onto a bitmap, which page_stream() encodes once and keeps for the
// benchmarks here. Each benchmark fetches that stream before its loop, so drawing and encoding are
// not timed. Rates are in full-resolution page pixels throughout, which keeps them comparable
// across the benchmarks.
const int page_width = 2550, page_height = 3300;

// Glyph-like shapes: a few thick strokes in a box the size of 10-12 pt type.
std::vector<GP<GBitmap>> make_alphabet(std::mt19937 &rng, int count) {
  std::vector<GP<GBitmap>> alphabet;
  for (int g = 0; g < count; g++) {
    const int w = 12 + int(rng() % 22), h = 24 + int(rng() % 14);
    GP<GBitmap> bm = new GBitmap(h, w);
    const int strokes = 2 + int(rng() % 3);
    for (int s = 0; s < strokes; s++) {
      // The 4 by 4 pen extends 3 pixels past its corner, so corners stop at w - 4 and h - 4: with
      // w = 12, x is at most 8 and the pen ends at column 11.
      int x0 = int(rng() % unsigned(w - 3)), y0 = int(rng() % unsigned(h - 3));
      int x1 = int(rng() % unsigned(w - 3)), y1 = int(rng() % unsigned(h - 3));
      // Strokes span at most 33 pixels, so 64 steps move less than a pixel each and leave no gaps;
      // t = 64 lands exactly on the end point.
      for (int t = 0; t <= 64; t++) {
        int x = x0 + (x1 - x0) * t / 64, y = y0 + (y1 - y0) * t / 64;
        for (int dy = 0; dy < 4; dy++)
          for (int dx = 0; dx < 4; dx++)
            (*bm)[y + dy][x + dx] = 1;
      }
    }
    alphabet.push_back(bm);
  }
  return alphabet;
}

// Lines of words over the page, one glyph in four with a pixel or two
// changed, as a scan of the same letter would differ.
GP<GBitmap> make_text_page() {
  // One generator feeds both the glyphs and the layout, so an added or removed draw changes
  // everything after it, and results stop being comparable with earlier runs.
  std::mt19937 rng(2024);
  std::vector<GP<GBitmap>> alphabet = make_alphabet(rng, 70);
  GP<GBitmap> page = new GBitmap(page_height, page_width);
  for (int base = page_height - 180; base > 150; base -= 52) {
    int x = 150;
    while (x < page_width - 190) {
      const int word = 2 + int(rng() % 8);
      for (int i = 0; i < word; i++) {
        const GBitmap &g = *alphabet[rng() % alphabet.size()];
        const int bottom = base - int(rng() % 2);
        for (int r = 0; r < int(g.rows()); r++)
          for (int c = 0; c < int(g.columns()); c++)
            (*page)[bottom + r][x + c] = g[r][c];
        // The flips touch the page and not the alphabet, so later uses of the glyph start from the
        // unchanged shape. Two flips may hit the same pixel and cancel out.
        if (rng() % 4 == 0)
          for (int k = 1 + int(rng() % 2); k > 0; k--)
            (*page)[bottom + int(rng() % g.rows())][x + int(rng() % g.columns())] ^= 1;
        x += int(g.columns()) + 3;
      }
      x += 18;
    }
  }
  return page;
}

const std::vector<unsigned char> &page_stream() {
  static const std::vector<unsigned char> bytes = jb2_encode_page(*make_text_page());
  return bytes;
}

void BM_JB2DecodeAndRender(benchmark::State &state) {
  const std::vector<unsigned char> &bytes = page_stream();
  for (auto _ : state) {
    GP<JB2Image> image = new JB2Image();
    StaticByteStream in(bytes.data(), int(bytes.size()));
    image->decode(in);
    GP<GBitmap> out = image->get_bitmap(GRect(0, 0, page_width, page_height), 1);
    benchmark::DoNotOptimize(out->rows());
  }
  // The total over all iterations is wanted here. It has to be 64-bit: 256 passes of 8,415,000
  // pixels already exceed a 32-bit int.
  state.SetItemsProcessed(state.iterations() * int64_t(page_width) * page_height);
  // The images from the loop are gone by now, so one more untimed decode supplies the counts.
  GP<JB2Image> image = new JB2Image();
  StaticByteStream in(bytes.data(), int(bytes.size()));
  image->decode(in);
  state.counters["stream_bytes"] = double(bytes.size());
  state.counters["shapes"] = image->get_shape_count();
  state.counters["blits"] = image->get_blit_count();
}
BENCHMARK(BM_JB2DecodeAndRender)->Unit(benchmark::kMillisecond);

void BM_JB2Decode(benchmark::State &state) {
  const std::vector<unsigned char> &bytes = page_stream();
  for (auto _ : state) {
    GP<JB2Image> image = new JB2Image();
    StaticByteStream in(bytes.data(), int(bytes.size()));
    image->decode(in);
    benchmark::DoNotOptimize(image->get_blit_count());
  }
  state.SetItemsProcessed(state.iterations() * int64_t(page_width) * page_height);
}
BENCHMARK(BM_JB2Decode)->Unit(benchmark::kMillisecond);

// Rendering alone, at full resolution and at the reductions page rendering asks for.
void BM_JB2Render(benchmark::State &state) {
  const int s = int(state.range(0));
  const std::vector<unsigned char> &bytes = page_stream();
  GP<JB2Image> image = new JB2Image();
  StaticByteStream in(bytes.data(), int(bytes.size()));
  image->decode(in);
  // Rounds up to cover the page edge: s = 3 gives 850 by 1100, s = 6 gives 425 by 550.
  const GRect rect(0, 0, (page_width + s - 1) / s, (page_height + s - 1) / s);
  for (auto _ : state) {
    GP<GBitmap> out = image->get_bitmap(rect, s);
    benchmark::DoNotOptimize(out->rows());
  }
  // Counts page pixels whatever s is, so the three reductions compare directly.
  state.SetItemsProcessed(state.iterations() * int64_t(page_width) * page_height);
}
BENCHMARK(BM_JB2Render)->Arg(1)->Arg(3)->Arg(6)->Unit(benchmark::kMillisecond);

}  // namespace
