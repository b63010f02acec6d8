// IW44 decoding and reconstruction of a letter-size page at 300 dpi.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "ByteStream.h"
#include "GPixmap.h"
#include "IWEncoder.h"
#include "IWImage.h"

namespace {

// Measures how fast IW44 chunks decode and how fast the decoded image turns into pixels, on one
// synthetic colour page. The first call to chunks() draws and encodes the page, and the benchmarks
// share that result through decode(). BM_Decode times the chunk decoding, while the two
// reconstruction benchmarks decode before their loop so that get_pixmap() alone is timed. The
// first call must stay outside the timed loops, or one benchmark would carry the encoding cost.
const int page_width = 2550;
const int page_height = 3300;

unsigned char clamp255(int v) { return (unsigned char)(v < 0 ? 0 : v > 255 ? 255 : v); }

// Photo-like content: broad gradients, a few soft blobs, fine texture and noise.
GP<GPixmap> make_photo() {
  GP<GPixmap> pm = new GPixmap(page_height, page_width);
  uint32_t seed = 12345;
  std::vector<int> wave(page_width);
  for (int x = 0; x < page_width; x++)
    wave[size_t(x)] = int(10 * std::sin(x * 0.05) + 6 * std::sin(x * 0.31));
  for (int y = 0; y < page_height; y++) {
    GPixel *row = (*pm)[y];
    const double fy = double(y) / page_height;
    const int wy = int(8 * std::cos(y * 0.07));
    for (int x = 0; x < page_width; x++) {
      const double fx = double(x) / page_width;
      const double d1 = (fx - 0.3) * (fx - 0.3) + (fy - 0.35) * (fy - 0.35);
      const double d2 = (fx - 0.7) * (fx - 0.7) + (fy - 0.7) * (fy - 0.7);
      const int blob = int(70 * std::exp(-d1 * 25) - 50 * std::exp(-d2 * 40));
      // Unsigned overflow wraps by definition, so the noise repeats exactly from run to run. The
      // top byte is used because the low bits of such a generator have short periods.
      seed = seed * 1664525u + 1013904223u;
      const int noise = int((seed >> 24) % 13) - 6;
      const int tex = wave[size_t(x)] + wy + noise;
      row[x].r = clamp255(int(60 + 140 * fx) + blob + tex);
      row[x].g = clamp255(int(50 + 120 * fy) + blob / 2 + tex);
      row[x].b = clamp255(int(190 - 110 * fx * fy) - blob / 3 + tex);
    }
  }
  return pm;
}

// Encoded once, at the quality of a typical background layer.
const std::vector<std::vector<unsigned char>> &chunks() {
  static const std::vector<std::vector<unsigned char>> data = [] {
    IWEncodeOptions o;
    o.slices = {74, 15, 10};
    o.chroma_half = true;
    return iw_encode(*make_photo(), o);
  }();
  return data;
}

GP<IWPixmap> decode() {
  GP<IWPixmap> iw = new IWPixmap();
  // Chunks go in encoding order, since each one refines what came before; the codec is closed
  // after the last.
  for (const auto &c : chunks()) {
    StaticByteStream s(c.data(), int(c.size()));
    iw->decode_chunk(s);
  }
  iw->close_codec();
  return iw;
}

const double page_pixels = double(page_width) * page_height;

void BM_Decode(benchmark::State &state) {
  size_t bytes = 0;
  for (const auto &c : chunks())
    bytes += c.size();
  for (auto _ : state) {
    GP<IWPixmap> iw = decode();
    benchmark::DoNotOptimize(iw.get());
  }
  // The library multiplies this by the iterations and divides by time: 10 passes in one second
  // report 84.15 million.
  state.counters["px_per_s"] =
      benchmark::Counter(page_pixels, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["coded_bytes"] = double(bytes);
}

void BM_ReconstructFull(benchmark::State &state) {
  GP<IWPixmap> iw = decode();
  for (auto _ : state) {
    GP<GPixmap> pm = iw->get_pixmap();
    benchmark::DoNotOptimize(pm.get());
  }
  state.counters["px_per_s"] =
      benchmark::Counter(page_pixels, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ReconstructSubsample4(benchmark::State &state) {
  GP<IWPixmap> iw = decode();
  // Rounds up so that a partial last block still gets a pixel: 2553 / 4 gives 638 columns and 3303
  // / 4 gives 825 rows.
  const GRect all(0, 0, (page_width + 3) / 4, (page_height + 3) / 4);
  for (auto _ : state) {
    GP<GPixmap> pm = iw->get_pixmap(4, all);
    benchmark::DoNotOptimize(pm.get());
  }
  // Output pixels, and the page pixels they stand for.
  state.counters["px_per_s"] = benchmark::Counter(double(all.width()) * all.height(),
                                                  benchmark::Counter::kIsIterationInvariantRate);
  // Compare this one with BM_ReconstructFull; px_per_s above counts just 638 * 825 = 526,350
  // pixels a pass.
  state.counters["page_px_per_s"] =
      benchmark::Counter(page_pixels, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReconstructFull)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReconstructSubsample4)->Unit(benchmark::kMillisecond);
