// Rendering the bundled compound page through the one rendering road: the
// whole page at the default scale, at full resolution and at a third, and
// full resolution in tiles of 512 x 512, into a caller's buffer.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "ByteStream.h"
#include "YaloImage.h"
#include "BenchPages.h"
#include "YaloRender.h"

namespace {

const std::vector<unsigned char> &sample_bytes() {
  static std::vector<unsigned char> bytes = read_file(SAMPLE_PAGE);
  return bytes;
}

const YaloImage &sample_page() {
  static GP<YaloImage> page = decode_bytes(sample_bytes());
  return *page;
}

void BM_DecodeSample(benchmark::State &state) {
  for (auto _ : state) {
    GP<YaloImage> page = decode_bytes(sample_bytes());
    benchmark::DoNotOptimize(page.get());
  }
}
BENCHMARK(BM_DecodeSample)->Unit(benchmark::kMillisecond);

void BM_RenderSample(benchmark::State &state) {
  YaloRequest req;
  req.reduction = int(state.range(0));  // 0: the default scale
  if (!req.reduction)
    req.reduction = -1;
  std::vector<unsigned char> buffer;
  for (auto _ : state)
    render_into(sample_page(), req, buffer);
}
BENCHMARK(BM_RenderSample)->Arg(0)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);

void BM_RenderSampleTiles(benchmark::State &state) {
  YaloRequest req;
  req.reduction = 1;
  GRect all, seg;
  YaloRender::output_rect(sample_page(), req, all, seg);
  std::vector<unsigned char> buffer;
  for (auto _ : state)
    for (int y = 0; y < all.height(); y += 512)
      for (int x = 0; x < all.width(); x += 512) {
        req.segment_given = true;
        req.segment = GRect(x, y, all.width() - x < 512 ? all.width() - x : 512,
                            all.height() - y < 512 ? all.height() - y : 512);
        render_into(sample_page(), req, buffer);
      }
}
BENCHMARK(BM_RenderSampleTiles)->Unit(benchmark::kMillisecond);

}  // namespace
