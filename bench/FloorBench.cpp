// How close the photo decoder comes to its floor: on the same file, in
// turn within each iteration, (a) the whole decode of the file to a
// full-resolution RGB image in a buffer, (b) the arithmetic decoding alone
// (the decisions the decoder makes, replayed over the same chunk bytes in
// the same contexts) and (c) writing an image of the same size into the
// same buffer; the ratio counter is a / (b + c).
//
// The decisions are recorded once through IWCodec::trace; the replay is
// checked against the record before it is timed. The floor leaves out
// everything that is not coding or writing: the walk over the blocks,
// the coefficients' storage, the inverse transform and the colour
// conversion are what the ratio above 1 stands for.
//
// Files: examples/photo.yalo, and YALO_PHOTO when it names another (the
// page-sized photograph bench/compare.sh makes, for instance).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "ByteStream.h"
#include "IWCodec.h"
#include "IWImage.h"
#include "IWRefinement.h"
#include "YaloImage.h"
#include "BenchPages.h"
#include "YaloRender.h"
#include "ZPCodec.h"

namespace {

uint32_t be32(const unsigned char *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

struct Chunk {
  const unsigned char *data;  // the chunk's body, headers included
  size_t size;
  size_t zp_offset;  // where its arithmetic-coded part starts
  size_t end;        // its decisions end here in the replay
};

// One replayed decision: adaptive in context id, fixed, or a skip of the
// next entry of skips.
struct Op {
  uint8_t kind;
  uint8_t state;
  uint16_t id;
};
struct Skip {
  int runs, per;
};

struct Floor {
  std::vector<unsigned char> file;
  std::vector<Chunk> chunks;
  std::vector<Op> ops;
  std::vector<Skip> skips;
  size_t contexts = 0;
  uint64_t expected = 0;  // the record's digest, which the replay must match
  int width = 0, height = 0;
  std::string error;
};

inline uint64_t mix(uint64_t h, uint64_t v) { return ((h << 1) | (h >> 63)) ^ v; }

// The photo chunks of a single-page photo file: FORM:PM44 (or BM44) of
// PM44 (or BM44) chunks.
bool find_chunks(Floor &f) {
  const std::vector<unsigned char> &b = f.file;
  if (b.size() < 16 || std::memcmp(&b[4], "FORM", 4) != 0 ||
      (std::memcmp(&b[12], "PM44", 4) != 0 && std::memcmp(&b[12], "BM44", 4) != 0))
    return false;
  size_t at = 16;
  while (at + 8 <= b.size()) {
    const size_t len = be32(&b[at + 4]);
    if (at + 8 + len > b.size())
      return false;
    if (std::memcmp(&b[at], "PM44", 4) == 0 || std::memcmp(&b[at], "BM44", 4) == 0) {
      const unsigned char *d = &b[at + 8];
      if (len < 2)
        return false;
      size_t zp = 2;
      if (d[0] == 0) {
        if (len < 8)
          return false;
        zp = 4 + (d[3] >= 2 ? 5 : 4);
      }
      f.chunks.push_back({d, len, zp, 0});
    }
    at += 8 + len + (len & 1);
  }
  return !f.chunks.empty();
}

// (a): decoded and rendered as the converter does, into buffer; the time
// the rendering took (the inverse transform, colour conversion and
// writing) goes to render.
void whole(const Floor &f, std::vector<unsigned char> &buffer, double &render) {
  YaloRequest req;
  req.reduction = 1;
  const auto image = decode_bytes(f.file);
  const auto t = std::chrono::steady_clock::now();
  render_into(*image, req, buffer);
  render += std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// (b): the decisions over the chunks' bytes, contexts carried from chunk
// to chunk as the decoder's are.
uint64_t replay(const Floor &f, std::vector<ZPContext> &ctx) {
  std::fill(ctx.begin(), ctx.end(), ZPContext(0));
  uint64_t h = 0;
  size_t op = 0, skip = 0;
  for (const Chunk &c : f.chunks) {
    StaticByteStream s(c.data + c.zp_offset, int(c.size - c.zp_offset));
    ZPCodec codec(s);
    ZPCodec::Local zp(codec);
    for (; op < c.end; op++) {
      const Op o = f.ops[op];
      if (o.kind == IWCodec::Decision::adaptive) {
        h = mix(h, uint64_t(zp.decode_bit(ctx[o.id])));
      } else if (o.kind == IWCodec::Decision::fixed) {
        h = mix(h, uint64_t(zp.decode_fixed(0, iw_half_split(zp.get_interval()))));
      } else {
        const Skip &k = f.skips[skip++];
        h = mix(h, uint64_t(zp.skip_fast(o.state, k.runs, k.per)));
      }
    }
  }
  return h;
}

// (c): rows of the same size into the same buffer.
void write_rows(const Floor &f, std::vector<unsigned char> &buffer,
                const std::vector<unsigned char> &line) {
  const size_t stride = line.size();
  buffer.resize(stride * size_t(f.height));
  for (int y = 0; y < f.height; y++) {
    std::memcpy(buffer.data() + size_t(y) * stride, line.data(), stride);
    benchmark::ClobberMemory();
  }
}

Floor prepare(const std::string &path) {
  Floor f;
  f.file = read_file(path);
  if (!find_chunks(f)) {
    f.error = "not a photo file: " + path;
    return f;
  }
  std::vector<IWCodec::Decision> trace;
  IWCodec::trace = &trace;
  GP<IWPixmap> iw = new IWPixmap();
  for (Chunk &c : f.chunks) {
    StaticByteStream s(c.data, int(c.size));
    iw->decode_chunk(s);
    c.end = trace.size();
  }
  IWCodec::trace = nullptr;
  iw->close_codec();
  f.width = iw->get_width();
  f.height = iw->get_height();
  std::unordered_map<const ZPContext *, uint16_t> ids;
  f.ops.reserve(trace.size());
  for (const IWCodec::Decision &d : trace) {
    Op o{uint8_t(d.kind), d.state, 0};
    if (d.kind == IWCodec::Decision::adaptive) {
      auto it = ids.emplace(d.context, uint16_t(ids.size())).first;
      o.id = it->second;
      f.expected = mix(f.expected, d.bit);
    } else if (d.kind == IWCodec::Decision::fixed) {
      f.expected = mix(f.expected, d.bit);
    } else {
      f.skips.push_back({d.runs, d.per});
      f.expected = mix(f.expected, uint64_t(d.taken));
    }
    f.ops.push_back(o);
  }
  f.contexts = ids.size();
  std::vector<ZPContext> ctx(f.contexts);
  if (replay(f, ctx) != f.expected)
    f.error = "the replay does not make the recorded decisions";
  return f;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void BM_Floor(benchmark::State &state, const std::string &path) {
  const Floor f = prepare(path);
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    for (auto _ : state) {
    }
    return;
  }
  std::vector<unsigned char> buffer, line(3 * size_t(f.width), 0x80);
  std::vector<ZPContext> ctx(f.contexts);
  double rendered = 0;
  whole(f, buffer, rendered);  // the buffer at its size before anything is timed
  if (buffer.size() != line.size() * size_t(f.height)) {
    state.SkipWithError("the rendering is not the photo's size");
    for (auto _ : state) {
    }
    return;
  }
  double a = 0, b = 0, c = 0, r = 0;
  for (auto _ : state) {
    auto t = std::chrono::steady_clock::now();
    whole(f, buffer, r);
    a += seconds_since(t);
    t = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(replay(f, ctx));
    b += seconds_since(t);
    t = std::chrono::steady_clock::now();
    write_rows(f, buffer, line);
    c += seconds_since(t);
  }
  const double n = double(state.iterations());
  state.counters["whole_ms"] = 1e3 * a / n;
  state.counters["render_ms"] = 1e3 * r / n;
  state.counters["zp_ms"] = 1e3 * b / n;
  state.counters["write_ms"] = 1e3 * c / n;
  state.counters["decisions"] = double(f.ops.size());
  state.counters["ratio"] = a / (b + c);
}

const int registered = [] {
  benchmark::RegisterBenchmark("BM_Floor/examples_photo", BM_Floor, std::string(EXAMPLE_PHOTO))
      ->Unit(benchmark::kMillisecond);
  if (const char *p = std::getenv("YALO_PHOTO"))
    benchmark::RegisterBenchmark("BM_Floor/YALO_PHOTO", BM_Floor, std::string(p))
        ->Unit(benchmark::kMillisecond);
  return 0;
}();

}  // namespace
