// Throughput of the ZP coder in decisions per second: adaptive decoding of a
// skewed and of a uniform source, fixed-split decoding as IW44 does it, and
// encoding for comparison.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "ByteStream.h"
#include "ZPCodec.h"
#include "ZPEncoder.h"

namespace {

// Measures ZP coding speed over about a million binary decisions per pass. make_source() draws the
// bits from a fixed seed and encodes them, and each kind of source is built once, on first use.
// run_decode() first checks that decoding gives back the same bits, then times a variant without
// the comparison. Encoder and decoder must start from zeroed contexts, visit them in the same
// order and use the same split rule, or the decoded bits diverge.
const int decisions = 1 << 20;
// Contexts are taken in turn, as a codec's inner loop walks its templates.
const int context_mask = 63;

class VectorOut : public ByteStream {
public:
  size_t read(void *, size_t) override { return 0; }
  size_t write(const void *buffer, size_t n) override {
    const unsigned char *p = static_cast<const unsigned char *>(buffer);
    bytes.insert(bytes.end(), p, p + n);
    return n;
  }
  int tell() override { return int(bytes.size()); }
  std::vector<unsigned char> bytes;
};

// Both sides compute the split from their own current interval, so it must be read afresh before
// each decision. An interval of 0x4000 gives 0x8000 + 0x1800 = 0x9800.
uint32_t iw_split(uint32_t interval) { return 0x8000 + ((3 * interval) >> 3); }

struct Source {
  bool fixed;
  std::vector<uint8_t> bits;
  std::vector<unsigned char> bytes;
};

void encode(Source &src) {
  VectorOut out;
  ZPEncoder zp(out);
  ZPContext ctx[context_mask + 1] = {};
  for (int i = 0; i < decisions; i++) {
    if (src.fixed)
      zp.encode_fixed(src.bits[size_t(i)], iw_split(zp.get_interval()));
    else
      zp.encode_bit(ctx[i & context_mask], src.bits[size_t(i)]);
  }
  // Pushes out what the coder still holds; copying the bytes before this would lose the end of the
  // stream.
  zp.flush();
  src.bytes = out.bytes;
}

// lps: how often each context sees its less likely value.
Source make_source(double lps, bool fixed) {
  std::mt19937 rng(12345);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  uint8_t likely[context_mask + 1];
  for (uint8_t &b : likely)
    b = uint8_t(rng() & 1);
  Source src;
  src.fixed = fixed;
  src.bits.resize(size_t(decisions));
  // The comparison yields 1 with probability lps and flips the context's likely value: at 0.02,
  // about one bit in 50 is the unlikely one.
  for (int i = 0; i < decisions; i++)
    src.bits[size_t(i)] = uint8_t(likely[i & context_mask] ^ (uniform(rng) < lps));
  encode(src);
  return src;
}

const Source &skewed() {
  static const Source src = make_source(0.02, false);
  return src;
}
const Source &uniform() {
  static const Source src = make_source(0.5, false);
  return src;
}
// Same seed and lps as uniform(), hence the same bits; only the coding method differs between the
// two.
const Source &fixed() {
  static const Source src = make_source(0.5, true);
  return src;
}

// Decodes every decision; with check, counts those that differ from the source.
template <bool check>
unsigned decode_all(const Source &src) {
  StaticByteStream in(src.bytes.data(), int(src.bytes.size()));
  ZPCodec zp(in);
  // Without check this sums the decoded ones, which gives the timed loop a result that depends on
  // every bit.
  unsigned n = 0;
  if (src.fixed) {
    for (int i = 0; i < decisions; i++) {
      int bit = zp.decode_fixed(0, iw_split(zp.get_interval()));
      n += check ? unsigned(bit != src.bits[size_t(i)]) : unsigned(bit);
    }
  } else {
    ZPContext ctx[context_mask + 1] = {};
    for (int i = 0; i < decisions; i++) {
      int bit = zp.decode_bit(ctx[i & context_mask]);
      n += check ? unsigned(bit != src.bits[size_t(i)]) : unsigned(bit);
    }
  }
  return n;
}

void run_decode(benchmark::State &state, const Source &src) {
  if (decode_all<true>(src) != 0) {
    state.SkipWithError("decoded bits differ");
    return;
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(decode_all<false>(src));
  state.SetItemsProcessed(int64_t(state.iterations()) * decisions);
  // 131,072 bytes would be exactly 1 bit per decision. The skewed source has an entropy of about
  // 0.14, the even ones of 1.
  state.counters["bits/decision"] = 8.0 * double(src.bytes.size()) / decisions;
}

void BM_DecodeSkewed(benchmark::State &state) { run_decode(state, skewed()); }
void BM_DecodeUniform(benchmark::State &state) { run_decode(state, uniform()); }
void BM_DecodeFixed(benchmark::State &state) { run_decode(state, fixed()); }

void BM_EncodeSkewed(benchmark::State &state) {
  // A private copy, because encode() overwrites bytes and the shared source is const.
  Source src = skewed();
  for (auto _ : state) {
    encode(src);
    benchmark::DoNotOptimize(src.bytes.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * decisions);
}

}  // namespace

BENCHMARK(BM_DecodeSkewed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeUniform)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeFixed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeSkewed)->Unit(benchmark::kMillisecond);
