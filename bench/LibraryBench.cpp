// The library's C interface against the converter's own road, on the bundled
// compound page (2541 x 3288 at 300 dpi): decoding and rendering the same
// request both ways, interleaved, with the library's time as a ratio of the
// converter's; and the peak memory of a full-resolution rendering made
// whole against one made in segments of 512 x 512; and views of the bundled
// photo decoded from the chunks they show, against the same from all.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ByteStream.h"
#include "YaloImage.h"
#include "BenchPages.h"
#include "YaloRender.h"
#include "yalo/yalo.h"

namespace {

const std::vector<unsigned char> &sample_bytes() {
  static std::vector<unsigned char> bytes = read_file(SAMPLE_PAGE);
  return bytes;
}

// The converter's road: the page decoded, the request rendered into a buffer.
void converter_road(int reduction, std::vector<unsigned char> &buffer) {
  YaloRequest req;
  req.reduction = reduction > 0 ? reduction : -1;
  render_into(*decode_bytes(sample_bytes()), req, buffer);
}

// The same through the C interface.
void library_road(int reduction, std::vector<unsigned char> &buffer) {
  const std::vector<unsigned char> &bytes = sample_bytes();
  yalo_decoder *d;
  yalo_decoder_create(&d);
  if (yalo_decode_memory(d, bytes.data(), bytes.size()) != YALO_OK)
    std::abort();
  yalo_request r;
  yalo_request_init(&r);
  r.reduction = reduction;
  r.format = YALO_FORMAT_RGB8;
  yalo_image image;
  yalo_render_info(d, &r, &image);
  buffer.resize(image.min_stride * size_t(image.height));
  if (yalo_render(d, &r, buffer.data(), buffer.size(), image.min_stride, &image) != YALO_OK)
    std::abort();
  yalo_decoder_destroy(d);
}

double seconds_of(void (*road)(int, std::vector<unsigned char> &), int reduction,
                  std::vector<unsigned char> &buffer) {
  const auto start = std::chrono::steady_clock::now();
  road(reduction, buffer);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Both roads in turn, so that the machine's load weighs on both alike.
void BM_LibraryOverConverter(benchmark::State &state) {
  const int reduction = int(state.range(0));  // 0: the default scale
  std::vector<unsigned char> a, b;
  double converter = 0, library = 0;
  for (auto _ : state) {
    converter += seconds_of(converter_road, reduction, a);
    library += seconds_of(library_road, reduction, b);
  }
  if (a != b)
    state.SkipWithError("the two roads made different images");
  state.counters["converter_ms"] = 1e3 * converter / double(state.iterations());
  state.counters["library_ms"] = 1e3 * library / double(state.iterations());
  state.counters["ratio"] = library / converter;
}
BENCHMARK(BM_LibraryOverConverter)->Arg(0)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);

// A view through the library: the bundled photo (451 x 300, three chunks)
// decoded for a box of state.range(0) x 3/4 of it and rendered fitted into
// the box, against the same rendering from every chunk, in turn.
double view_seconds(const std::vector<unsigned char> &bytes, int box_w, int box_h, bool view,
                    std::vector<unsigned char> &buffer, int &chunks) {
  const auto start = std::chrono::steady_clock::now();
  yalo_decoder *d;
  yalo_decoder_create(&d);
  if (view)
    yalo_decoder_set_view(d, box_w, box_h);
  if (yalo_decode_memory(d, bytes.data(), bytes.size()) != YALO_OK)
    std::abort();
  yalo_info info;
  yalo_decoder_info(d, &info);
  chunks = info.chunks;
  const double r = std::max(1.0, std::max(double(info.width) / box_w, double(info.height) / box_h));
  yalo_request req;
  yalo_request_init(&req);
  req.scaling = YALO_SCALING_SIZE;
  req.width = std::max(1, int(info.width / r + 0.5));
  req.height = std::max(1, int(info.height / r + 0.5));
  req.format = YALO_FORMAT_RGB8;
  yalo_image image;
  yalo_render_info(d, &req, &image);
  buffer.resize(image.min_stride * size_t(image.height));
  if (yalo_render(d, &req, buffer.data(), buffer.size(), image.min_stride, &image) != YALO_OK)
    std::abort();
  yalo_decoder_destroy(d);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ViewOverWhole(benchmark::State &state) {
  static const std::vector<unsigned char> bytes = read_file(EXAMPLE_PHOTO);
  const int box_w = int(state.range(0)), box_h = box_w * 3 / 4;
  std::vector<unsigned char> a, b;
  double view = 0, whole = 0;
  int view_chunks = 0, all_chunks = 0;
  for (auto _ : state) {
    view += view_seconds(bytes, box_w, box_h, true, a, view_chunks);
    whole += view_seconds(bytes, box_w, box_h, false, b, all_chunks);
  }
  state.counters["view_ms"] = 1e3 * view / double(state.iterations());
  state.counters["whole_ms"] = 1e3 * whole / double(state.iterations());
  state.counters["ratio"] = view / whole;
  state.counters["chunks"] = view_chunks;
  state.counters["of"] = all_chunks;
}
BENCHMARK(BM_ViewOverWhole)->Arg(28)->Arg(112)->Arg(225)->Unit(benchmark::kMillisecond);

// The peak resident memory of a child process that decodes the page and
// renders it at full resolution, whole or by segments.
long child_peak_kb(bool segments) {
  const pid_t pid = fork();
  if (pid == 0) {
    const std::vector<unsigned char> &bytes = sample_bytes();
    yalo_decoder *d;
    yalo_decoder_create(&d);
    if (yalo_decode_memory(d, bytes.data(), bytes.size()) != YALO_OK)
      _exit(1);
    yalo_request r;
    yalo_request_init(&r);
    r.reduction = 1;
    r.format = YALO_FORMAT_RGB8;
    yalo_image whole;
    yalo_render_info(d, &r, &whole);
    const int step = segments ? 512 : 1 << 30;
    std::vector<unsigned char> buffer;
    for (int y = 0; y < whole.height; y += step)
      for (int x = 0; x < whole.width; x += step) {
        r.segment_x = x;
        r.segment_y = y;
        r.segment_width = whole.width - x < step ? whole.width - x : step;
        r.segment_height = whole.height - y < step ? whole.height - y : step;
        const size_t stride = 3 * size_t(r.segment_width);
        buffer.assign(stride * size_t(r.segment_height), 0);
        if (yalo_render(d, &r, buffer.data(), buffer.size(), stride, nullptr) != YALO_OK)
          _exit(1);
      }
    yalo_decoder_destroy(d);
    _exit(0);
  }
  int status = 0;
  struct rusage usage;
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0)
    return -1;
  return usage.ru_maxrss;
}

void BM_PeakMemoryWholeAndSegments(benchmark::State &state) {
  sample_bytes();
  long whole = 0, segments = 0;
  for (auto _ : state) {
    whole = child_peak_kb(false);
    segments = child_peak_kb(true);
  }
  if (whole < 0 || segments < 0)
    state.SkipWithError("a child failed");
  state.counters["whole_MiB"] = double(whole) / 1024;
  state.counters["segments_MiB"] = double(segments) / 1024;
  state.counters["ratio"] = double(segments) / double(whole);
}
BENCHMARK(BM_PeakMemoryWholeAndSegments)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
