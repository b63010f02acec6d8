// Rendering the bundled compound page through the one rendering road: the
// whole page at the default scale, at full resolution and at a third, and
// full resolution in tiles of 512 x 512, into a caller's buffer.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "ByteStream.h"
#include "YaloImage.h"
#include "YaloRender.h"

namespace {

const YaloImage &sample_page() {
  static GP<YaloImage> page = [] {
    StdioByteStream in(SAMPLE_PAGE, "rb");
    GP<YaloImage> p = new YaloImage();
    p->decode(in);
    return p;
  }();
  return *page;
}

void render_into(const YaloRequest &req, std::vector<unsigned char> &buffer) {
  GRect all, seg;
  YaloRender::output_rect(sample_page(), req, all, seg);
  const size_t stride = 3 * size_t(seg.width());
  buffer.resize(stride * size_t(seg.height()));
  BufferSink sink(buffer.data(), buffer.size(), stride);
  YaloRender::render(sample_page(), req, sink);
}

void BM_DecodeSample(benchmark::State &state) {
  std::FILE *f = std::fopen(SAMPLE_PAGE, "rb");
  std::vector<unsigned char> bytes(1 << 20);
  bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f));
  std::fclose(f);
  for (auto _ : state) {
    StaticByteStream in(bytes.data(), int(bytes.size()));
    GP<YaloImage> page = new YaloImage();
    page->decode(in);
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
    render_into(req, buffer);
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
        render_into(req, buffer);
      }
}
BENCHMARK(BM_RenderSampleTiles)->Unit(benchmark::kMillisecond);

}  // namespace
