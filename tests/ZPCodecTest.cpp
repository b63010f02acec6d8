// The ZP coder: its state table, decoding worked out by hand, the fill-byte
// budget, and round trips through ZPEncoder.
#include "ZPCodec.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ByteStream.h"
#include "GException.h"
#include "ZPEncoder.h"

namespace {

typedef std::vector<unsigned char> Bytes;

// Reads from and appends to a byte vector; counts the reads that find no data.
class VectorStream : public ByteStream {
public:
  VectorStream() {}
  explicit VectorStream(const Bytes &data) : data(data) {}
  size_t read(void *buffer, size_t n) override {
    size_t avail = data.size() - pos;
    if (n > avail)
      n = avail;
    if (n == 0) {
      misses++;
      return 0;
    }
    std::memcpy(buffer, data.data() + pos, n);
    pos += n;
    return n;
  }
  size_t write(const void *buffer, size_t n) override {
    const unsigned char *p = static_cast<const unsigned char *>(buffer);
    data.insert(data.end(), p, p + n);
    return n;
  }
  int tell() override { return int(pos); }

  Bytes data;
  size_t pos = 0;
  int misses = 0;
};

uint32_t iw_split(uint32_t interval) { return 0x8000 + ((3 * interval) >> 3); }

// ---- The state table, row by row.

struct TableRow {
  int row, p, up, dn;
};

const TableRow first_rows[] = {{0, 0x8000, 84, 145}, {1, 0x8000, 3, 4}, {2, 0x8000, 4, 3}};

// (p, m) of the pairs (3,4), (5,6), ..., (81,82).
const int pair_rows[40][2] = {
    {0x6BBD, 0x10A5}, {0x5D45, 0x1F28}, {0x51B9, 0x2BD3}, {0x4813, 0x36E3}, {0x3FD5, 0x408C},
    {0x38B1, 0x48FD}, {0x3275, 0x505D}, {0x2CFD, 0x56D0}, {0x2825, 0x5C71}, {0x23AB, 0x615B},
    {0x1F87, 0x65A5}, {0x1BBB, 0x6962}, {0x1845, 0x6CA2}, {0x1523, 0x6F74}, {0x1253, 0x71E6},
    {0x0FCF, 0x7404}, {0x0D95, 0x75D6}, {0x0B9D, 0x7768}, {0x09E3, 0x78C2}, {0x0861, 0x79EA},
    {0x0711, 0x7AE7}, {0x05F1, 0x7BBE}, {0x04F9, 0x7C75}, {0x0425, 0x7D0F}, {0x0371, 0x7D91},
    {0x02D9, 0x7DFE}, {0x0259, 0x7E5A}, {0x01ED, 0x7EA6}, {0x0193, 0x7EE6}, {0x0149, 0x7F1A},
    {0x010B, 0x7F45}, {0x00D5, 0x7F6B}, {0x00A5, 0x7F8D}, {0x007B, 0x7FAA}, {0x0057, 0x7FC3},
    {0x003B, 0x7FD7}, {0x0023, 0x7FE7}, {0x0013, 0x7FF2}, {0x0007, 0x7FFA}, {0x0001, 0x7FFF},
};

// Rows 83 to 250, all with m = 0.
const TableRow last_rows[] = {
    {83, 0x5695, 9, 85},     {84, 0x24EE, 86, 226},   {85, 0x8000, 5, 6},      {86, 0x0D30, 88, 176},
    {87, 0x481A, 89, 143},   {88, 0x0481, 90, 138},   {89, 0x3579, 91, 141},   {90, 0x017A, 92, 112},
    {91, 0x24EF, 93, 135},   {92, 0x007B, 94, 104},   {93, 0x1978, 95, 133},   {94, 0x0028, 96, 100},
    {95, 0x10CA, 97, 129},   {96, 0x000D, 82, 98},    {97, 0x0B5D, 99, 127},   {98, 0x0034, 76, 72},
    {99, 0x078A, 101, 125},  {100, 0x00A0, 70, 102},  {101, 0x050F, 103, 123}, {102, 0x0117, 66, 60},
    {103, 0x0358, 105, 121}, {104, 0x01EA, 106, 110}, {105, 0x0234, 107, 119}, {106, 0x0144, 66, 108},
    {107, 0x0173, 109, 117}, {108, 0x0234, 60, 54},   {109, 0x00F5, 111, 115}, {110, 0x0353, 56, 48},
    {111, 0x00A1, 69, 113},  {112, 0x05C5, 114, 134}, {113, 0x011A, 65, 59},   {114, 0x03CF, 116, 132},
    {115, 0x01AA, 61, 55},   {116, 0x0285, 118, 130}, {117, 0x0286, 57, 51},   {118, 0x01AB, 120, 128},
    {119, 0x03D3, 53, 47},   {120, 0x011A, 122, 126}, {121, 0x05C5, 49, 41},   {122, 0x00BA, 124, 62},
    {123, 0x08AD, 43, 37},   {124, 0x007A, 72, 66},   {125, 0x0CCC, 39, 31},   {126, 0x01EB, 60, 54},
    {127, 0x1302, 33, 25},   {128, 0x02E6, 56, 50},   {129, 0x1B81, 29, 131},  {130, 0x045E, 52, 46},
    {131, 0x24EF, 23, 17},   {132, 0x0690, 48, 40},   {133, 0x2865, 23, 15},   {134, 0x09DE, 42, 136},
    {135, 0x3987, 137, 7},   {136, 0x0DC8, 38, 32},   {137, 0x2C99, 21, 139},  {138, 0x10CA, 140, 172},
    {139, 0x3B5F, 15, 9},    {140, 0x0B5D, 142, 170}, {141, 0x5695, 9, 85},    {142, 0x078A, 144, 168},
    {143, 0x8000, 141, 248}, {144, 0x050F, 146, 166}, {145, 0x24EE, 147, 247}, {146, 0x0358, 148, 164},
    {147, 0x0D30, 149, 197}, {148, 0x0234, 150, 162}, {149, 0x0481, 151, 95},  {150, 0x0173, 152, 160},
    {151, 0x017A, 153, 173}, {152, 0x00F5, 154, 158}, {153, 0x007B, 155, 165}, {154, 0x00A1, 70, 156},
    {155, 0x0028, 157, 161}, {156, 0x011A, 66, 60},   {157, 0x000D, 81, 159},  {158, 0x01AA, 62, 56},
    {159, 0x0034, 75, 71},   {160, 0x0286, 58, 52},   {161, 0x00A0, 69, 163},  {162, 0x03D3, 54, 48},
    {163, 0x0117, 65, 59},   {164, 0x05C5, 50, 42},   {165, 0x01EA, 167, 171}, {166, 0x08AD, 44, 38},
    {167, 0x0144, 65, 169},  {168, 0x0CCC, 40, 32},   {169, 0x0234, 59, 53},   {170, 0x1302, 34, 26},
    {171, 0x0353, 55, 47},   {172, 0x1B81, 30, 174},  {173, 0x05C5, 175, 193}, {174, 0x24EF, 24, 18},
    {175, 0x03CF, 177, 191}, {176, 0x2B74, 178, 222}, {177, 0x0285, 179, 189}, {178, 0x201D, 180, 218},
    {179, 0x01AB, 181, 187}, {180, 0x1715, 182, 216}, {181, 0x011A, 183, 185}, {182, 0x0FB7, 184, 214},
    {183, 0x00BA, 69, 61},   {184, 0x0A67, 186, 212}, {185, 0x01EB, 59, 53},   {186, 0x06E7, 188, 210},
    {187, 0x02E6, 55, 49},   {188, 0x0496, 190, 208}, {189, 0x045E, 51, 45},   {190, 0x030D, 192, 206},
    {191, 0x0690, 47, 39},   {192, 0x0206, 194, 204}, {193, 0x09DE, 41, 195},  {194, 0x0155, 196, 202},
    {195, 0x0DC8, 37, 31},   {196, 0x00E1, 198, 200}, {197, 0x2B74, 199, 243}, {198, 0x0094, 72, 64},
    {199, 0x201D, 201, 239}, {200, 0x0188, 62, 56},   {201, 0x1715, 203, 237}, {202, 0x0252, 58, 52},
    {203, 0x0FB7, 205, 235}, {204, 0x0383, 54, 48},   {205, 0x0A67, 207, 233}, {206, 0x0547, 50, 44},
    {207, 0x06E7, 209, 231}, {208, 0x07E2, 46, 38},   {209, 0x0496, 211, 229}, {210, 0x0BC0, 40, 34},
    {211, 0x030D, 213, 227}, {212, 0x1178, 36, 28},   {213, 0x0206, 215, 225}, {214, 0x19DA, 30, 22},
    {215, 0x0155, 217, 223}, {216, 0x24EF, 26, 16},   {217, 0x00E1, 219, 221}, {218, 0x320E, 20, 220},
    {219, 0x0094, 71, 63},   {220, 0x432A, 14, 8},    {221, 0x0188, 61, 55},   {222, 0x447D, 14, 224},
    {223, 0x0252, 57, 51},   {224, 0x5ECE, 8, 2},     {225, 0x0383, 53, 47},   {226, 0x8000, 228, 87},
    {227, 0x0547, 49, 43},   {228, 0x481A, 230, 246}, {229, 0x07E2, 45, 37},   {230, 0x3579, 232, 244},
    {231, 0x0BC0, 39, 33},   {232, 0x24EF, 234, 238}, {233, 0x1178, 35, 27},   {234, 0x1978, 138, 236},
    {235, 0x19DA, 29, 21},   {236, 0x2865, 24, 16},   {237, 0x24EF, 25, 15},   {238, 0x3987, 240, 8},
    {239, 0x320E, 19, 241},  {240, 0x2C99, 22, 242},  {241, 0x432A, 13, 7},    {242, 0x3B5F, 16, 10},
    {243, 0x447D, 13, 245},  {244, 0x5695, 10, 2},    {245, 0x5ECE, 7, 1},     {246, 0x8000, 244, 83},
    {247, 0x8000, 249, 250}, {248, 0x5695, 10, 2},    {249, 0x481A, 89, 143},  {250, 0x481A, 230, 246},
};

void expect_row(int r, int p, int m, int up, int dn) {
  const ZPTableRow &t = zp_default_table[r];
  EXPECT_EQ(t.p, p) << "row " << r;
  EXPECT_EQ(t.m, m) << "row " << r;
  EXPECT_EQ(t.up, up) << "row " << r;
  EXPECT_EQ(t.dn, dn) << "row " << r;
}

TEST(ZPTable, EveryRowAsWritten) {
  for (const TableRow &t : first_rows)
    expect_row(t.row, t.p, 0, t.up, t.dn);
  for (int k = 0; k < 40; k++) {
    for (int r = 3 + 2 * k; r <= 4 + 2 * k; r++) {
      // The last pair stays where it is after an MPS.
      int up = r >= 81 ? r : r + 2;
      expect_row(r, pair_rows[k][0], pair_rows[k][1], up, r - 2);
    }
  }
  int next = 83;
  for (const TableRow &t : last_rows) {
    ASSERT_EQ(t.row, next++);
    expect_row(t.row, t.p, 0, t.up, t.dn);
  }
  EXPECT_EQ(next, 251);
  for (int r = 251; r < 256; r++)
    expect_row(r, 0, 0, 0, 0);
}

// ---- Decoding worked out by hand.

TEST(ZPDecoder, FirstBitFromStateZeroAlwaysAdapts) {
  // Split 0x8000 against a fence of at most 0x7FFF: always the slow path.
  struct Case {
    Bytes data;
    int bit;
    int ctx;
  } cases[] = {
      {{0x80, 0x00}, 0, 84},
      {{0xFF, 0xFF}, 0, 84},
      {{}, 0, 84},  // both code bytes stand in as 0xFF
      {{0x7F, 0xFF}, 1, 145},
      {{0x00}, 1, 145},
  };
  for (const Case &c : cases) {
    VectorStream in(c.data);
    ZPCodec zp(in);
    ZPContext ctx = 0;
    EXPECT_EQ(zp.decode_bit(ctx), c.bit) << int(c.data.size());
    EXPECT_EQ(int(ctx), c.ctx) << int(c.data.size());
    EXPECT_EQ(zp.get_interval(), 0u);
  }
}

struct Step {
  int ctx_before;
  int bit;
  int ctx_after;
  uint32_t interval;
};

void expect_steps(const Bytes &data, const std::vector<Step> &steps) {
  VectorStream in(data);
  ZPCodec zp(in);
  for (size_t i = 0; i < steps.size(); i++) {
    ZPContext ctx = ZPContext(steps[i].ctx_before);
    EXPECT_EQ(zp.decode_bit(ctx), steps[i].bit) << "step " << i;
    EXPECT_EQ(int(ctx), steps[i].ctx_after) << "step " << i;
    EXPECT_EQ(zp.get_interval(), steps[i].interval) << "step " << i;
  }
}

TEST(ZPDecoder, HandWorkedSteps) {
  // Three LPS from code 0x0000 (MPS 0, then 1, 1); the third split 0xEC48 is
  // clamped to 0xB624.
  expect_steps({0x00, 0x00}, {{0, 1, 145, 0x0000}, {145, 0, 247, 0x6C48}, {247, 0, 250, 0x6C48}});
  // A split equal to the fence is still the fast path; one above it is not.
  expect_steps({0x24, 0xEE}, {{84, 0, 84, 0x24EE}});
  expect_steps({0x24, 0xED}, {{84, 1, 226, 0x6C48}});
  // Code 0xFFFF: the fast path up to 0x24EE, then an MPS whose split 0x90AB
  // is clamped to 0x8D66; the interval 0x24EE is above m, so it adapts.
  expect_steps({0xFF, 0xFF}, {{84, 0, 84, 0x24EE}, {3, 1, 5, 0x1ACC}});
  // A slow MPS adapts only when the interval is at least m (0x408C for row 11).
  expect_steps({}, {{11, 1, 11, 0x3FD5}, {67, 1, 67, 0x407A}, {11, 1, 11, 0x009E}});
  expect_steps({}, {{11, 1, 11, 0x3FD5}, {65, 1, 65, 0x40AA}, {11, 1, 13, 0x00FE}});
}

TEST(ZPDecoder, DecodeFixedComparesTheSplitWithTheCode) {
  struct Case {
    Bytes data;
    int mps;
    uint32_t z;
    int bit;
    uint32_t interval;
  } cases[] = {
      {{0x80, 0x00}, 0, 0x8000, 0, 0x0000},  // a split equal to the code is an MPS
      {{0x7F, 0xFF}, 0, 0x8000, 1, 0x0000},
      {{0x7F, 0xFF}, 1, 0x8000, 0, 0x0000},
      {{0x90, 0x00}, 1, 0x9000, 1, 0x2000},
      // A split more than 0x8000 above the interval leaves nothing to shift.
      {{0x90, 0x00}, 0, 0x9001, 1, 0x6FFF},
  };
  for (const Case &c : cases) {
    VectorStream in(c.data);
    ZPCodec zp(in);
    EXPECT_EQ(zp.decode_fixed(c.mps, c.z), c.bit) << std::hex << c.z;
    EXPECT_EQ(zp.get_interval(), c.interval) << std::hex << c.z;
  }
  // Code 0x2001 after the MPS above, against the split 0x8C00: an LPS, which
  // moves the interval to 0x9400 and shifts once.
  VectorStream in({0x90, 0x00});
  ZPCodec zp(in);
  zp.decode_fixed(0, 0x9000);
  EXPECT_EQ(zp.decode_fixed(1, iw_split(zp.get_interval())), 0);
  EXPECT_EQ(zp.get_interval(), 0x2800u);
}

// ---- Reads past the end of the data.

TEST(ZPDecoder, FillBytesUntilTheBudgetEnds) {
  struct Case {
    Bytes data;
    int misses_at_start;  // the two code bytes, then the first refill
    int misses_at_throw;
  } cases[] = {
      {{}, 2 + 4, 2 + 25},
      {{0x12}, 1 + 4, 1 + 25},
      {{0x12, 0x34, 0x56}, 3, 25},
      {{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE}, 0, 25},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(int(c.data.size()));
    VectorStream in(c.data);
    Bytes padded = c.data;
    padded.resize(padded.size() + 64, 0xFF);
    VectorStream in_padded(padded);
    ZPCodec zp(in);
    ZPCodec zp_padded(in_padded);
    EXPECT_EQ(in.misses, c.misses_at_start);
    // Uniform fixed splits consume bits quickly; missing bytes read as 0xFF.
    ZPContext ctx = 0, ctx_padded = 0;
    bool thrown = false;
    for (int i = 0; i < 2000 && !thrown; i++) {
      try {
        bool adaptive = i % 3 == 0;
        int bit = adaptive ? zp.decode_bit(ctx) : zp.decode_fixed(0, iw_split(zp.get_interval()));
        int expected = adaptive ? zp_padded.decode_bit(ctx_padded)
                                : zp_padded.decode_fixed(0, iw_split(zp_padded.get_interval()));
        ASSERT_EQ(bit, expected) << "bit " << i;
        ASSERT_EQ(ctx, ctx_padded);
      } catch (const GException &e) {
        thrown = true;
        EXPECT_STREQ(e.get_cause(), "EOF");
        EXPECT_STREQ(e.get_file(), "..\\source\\ZPCodec.cpp");
        EXPECT_EQ(e.get_line(), 645);
        EXPECT_EQ(in.misses, c.misses_at_throw);
      }
    }
    EXPECT_TRUE(thrown);
  }
}

// ---- Round trips through the encoder.

struct Decision {
  bool fixed;
  uint16_t ctx;
  uint8_t bit;
};

struct Encoded {
  Bytes bytes;
  std::vector<uint32_t> interval;   // after each decision
  std::vector<ZPContext> ctx;       // the decision's context after it
  std::vector<ZPContext> contexts;  // all contexts at the end
};

Encoded encode(const std::vector<Decision> &script, int context_count) {
  Encoded e;
  e.interval.reserve(script.size());
  e.ctx.reserve(script.size());
  e.contexts.assign(size_t(context_count), 0);
  VectorStream out;
  {
    ZPEncoder zp(out);
    for (const Decision &d : script) {
      if (d.fixed)
        zp.encode_fixed(d.bit, iw_split(zp.get_interval()));
      else
        zp.encode_bit(e.contexts[d.ctx], d.bit);
      e.interval.push_back(zp.get_interval());
      e.ctx.push_back(d.fixed ? 0 : e.contexts[d.ctx]);
    }
    zp.flush();
  }
  e.bytes = out.data;
  return e;
}

// Decodes the script's decisions; returns how many agree with the encoder in
// bit, interval and context before the first difference or an error. In
// runs, every other run of 997 decisions is decoded through a Local of the
// codec, which must take over the registers and hand them back.
size_t replay(const Bytes &bytes, const std::vector<Decision> &script, const Encoded &e,
              int *misses = nullptr, bool in_runs = false) {
  VectorStream in(bytes);
  std::vector<ZPContext> contexts(e.contexts.size(), 0);
  size_t i = 0;
  // One decision on either decoder; false when it disagrees.
  auto agrees = [&](auto &zp) {
    const Decision &d = script[i];
    int bit;
    if (d.fixed) {
      bit = zp.decode_fixed(0, iw_split(zp.get_interval()));
    } else {
      bit = zp.decode_bit(contexts[d.ctx]);
      if (contexts[d.ctx] != e.ctx[i])
        return false;
    }
    return bit == d.bit && zp.get_interval() == e.interval[i];
  };
  // The same through the Local's choice of either in one call, which must
  // leave the context of a fixed decision alone.
  auto agrees_merged = [&](ZPCodec::Local &zp) {
    const Decision &d = script[i];
    const ZPContext before = contexts[d.ctx];
    const int bit = zp.decode_fixed_or_bit(d.fixed, contexts[d.ctx]);
    if (contexts[d.ctx] != (d.fixed ? before : e.ctx[i]))
      return false;
    return bit == d.bit && zp.get_interval() == e.interval[i];
  };
  try {
    ZPCodec zp(in);
    const size_t run = 997;
    bool same = true;
    while (same && i < script.size()) {
      if (in_runs && (i / run) % 2 == 1) {
        ZPCodec::Local local(zp);
        const bool merged = (i / run) % 4 == 3;
        const size_t end = std::min(script.size(), (i / run + 1) * run);
        while (same && i < end)
          if ((same = merged ? agrees_merged(local) : agrees(local)))
            i++;
      } else if ((same = agrees(zp))) {
        i++;
      }
    }
  } catch (const GException &) {
  }
  if (i == script.size() && contexts != e.contexts)
    i = 0;
  if (misses)
    *misses = in.misses;
  return i;
}

enum Source {
  Uniform,      // fair bits on every context
  Skewed,       // each context its own bias, from fair to one LPS in thousands
  RareLps,      // contexts settle in the rows of smallest p
  WithFixed,    // skewed adaptive bits mixed with fixed splits
  MpsOnly,      // nothing but the more probable symbol
  FixedMpsTail  // fair bits, then a long run of fixed-split zeros
};

struct RoundTrip {
  const char *name;
  Source source;
  int decisions;
  int contexts;
  uint32_t seed;
};

std::vector<Decision> make_script(const RoundTrip &c) {
  std::mt19937 rng(c.seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  static const double biases[] = {0.5, 0.3, 0.12, 0.04, 0.01, 0.002, 0.0003};
  std::vector<double> lps(size_t(c.contexts));
  std::vector<uint8_t> likely(size_t(c.contexts));
  for (int j = 0; j < c.contexts; j++) {
    lps[size_t(j)] = c.source == RareLps ? 1e-5 : biases[j % 7];
    likely[size_t(j)] = uint8_t(rng() & 1);
  }
  std::vector<Decision> script;
  script.reserve(size_t(c.decisions));
  for (int i = 0; i < c.decisions; i++) {
    Decision d;
    d.ctx = uint16_t(rng() % uint32_t(c.contexts));
    d.fixed = false;
    switch (c.source) {
    case Uniform:
      d.bit = uint8_t(rng() & 1);
      break;
    case MpsOnly:
      d.bit = 0;
      break;
    case FixedMpsTail:
      d.fixed = i >= c.decisions / 4;
      d.bit = d.fixed ? 0 : uint8_t(rng() & 1);
      break;
    case WithFixed:
      if (rng() & 1) {
        d.fixed = true;
        d.bit = uniform(rng) < 0.3;
        break;
      }
      [[fallthrough]];
    default:
      // The likely value drifts now and then, so contexts also switch MPS.
      if (uniform(rng) < 1e-4)
        likely[d.ctx] ^= 1;
      d.bit = uint8_t(likely[d.ctx] ^ (uniform(rng) < lps[d.ctx]));
      break;
    }
    script.push_back(d);
  }
  return script;
}

void PrintTo(const RoundTrip &c, std::ostream *os) { *os << c.name; }

class ZPRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// Also with runs of decisions through a Local, one call for each or one for
// either kind, which must read the same.
TEST_P(ZPRoundTrip, DecoderReplaysEveryDecision) {
  const RoundTrip &c = GetParam();
  std::vector<Decision> script = make_script(c);
  Encoded e = encode(script, c.contexts);
  for (bool in_runs : {false, true}) {
    SCOPED_TRACE(in_runs ? "in runs through a Local" : "on the codec");
    int misses = 0;
    ASSERT_EQ(replay(e.bytes, script, e, &misses, in_runs), script.size());
    // The two code bytes stand in as 0xFF without counting.
    int free_misses = e.bytes.size() >= 2 ? 0 : 2 - int(e.bytes.size());
    EXPECT_LE(misses - free_misses, 24);
    // Nothing is left to drop: without the last byte (which then reads as
    // 0xFF) a decision goes wrong, or the decoder runs out of fill reads.
    if (!e.bytes.empty()) {
      Bytes shorter(e.bytes.begin(), e.bytes.end() - 1);
      EXPECT_LT(replay(shorter, script, e, nullptr, in_runs), script.size());
    }
  }
}

const RoundTrip round_trips[] = {
    {"Empty", Uniform, 0, 1, 1},
    {"OneBit", Uniform, 1, 1, 2},
    {"TwoBits", Uniform, 2, 1, 3},
    {"FewBits", Uniform, 7, 2, 4},
    {"SeventeenBits", Skewed, 17, 2, 5},
    {"UniformSmall", Uniform, 1000, 8, 6},
    {"UniformLarge", Uniform, 300000, 64, 7},
    {"SkewedOneContext", Skewed, 100000, 1, 8},
    {"SkewedManyContexts", Skewed, 300000, 250, 9},
    {"RareLps", RareLps, 200000, 3, 10},
    {"WithFixedSmall", WithFixed, 500, 4, 11},
    {"WithFixedLarge", WithFixed, 3000000, 96, 12},
    {"MpsOnly", MpsOnly, 100000, 5, 13},
    {"FixedMpsTail", FixedMpsTail, 4000, 4, 14},
};

INSTANTIATE_TEST_SUITE_P(Sources, ZPRoundTrip, ::testing::ValuesIn(round_trips),
                         [](const ::testing::TestParamInfo<RoundTrip> &info) {
                           return std::string(info.param.name);
                         });

TEST(ZPEncoder, HandWorkedOutput) {
  // Three LPS from a fresh context leave [0, 0x93B8) over 20 bits: 0x07FFF
  // has the most trailing ones, and the ones are left to the fill bytes.
  VectorStream out;
  {
    ZPEncoder zp(out);
    ZPContext ctx = 0;
    for (int bit : {1, 0, 0})
      zp.encode_bit(ctx, bit);
    EXPECT_EQ(int(ctx), 250);
  }
  EXPECT_EQ(out.data, Bytes({0x07}));
}

TEST(ZPEncoder, EndsWithinTheFillBudget) {
  // Nothing coded, or only MPS: every code value of 0xFF works, so no bytes.
  for (int n : {0, 1, 1000}) {
    VectorStream out;
    {
      ZPEncoder zp(out);
      ZPContext ctx = 0;
      for (int i = 0; i < n; i++)
        zp.encode_bit(ctx, 0);
    }
    EXPECT_TRUE(out.data.empty()) << n;
  }
  // A long run of fixed-split zeros shifts on every decision while the code
  // value stays all ones: the trailing 0xFF go, and come back just as far as
  // the decoder's 24 fill reads need. The tail's length puts the decoder's
  // refills in every phase, and a last LPS of p = 7 shifts by 13 bits.
  RoundTrip c = {"", Skewed, 5000, 7, 21};
  std::vector<Decision> base = make_script(c);
  for (int i = 0; i < 20000; i++)
    base.push_back({false, 0, uint8_t(i % 400 == 0)});
  for (int i = 0; i < 3000; i++)
    base.push_back({true, 0, 0});
  int padded = 0;
  for (int n = 0; n < 32; n++) {
    SCOPED_TRACE(n);
    std::vector<Decision> script = base;
    script.resize(script.size() + size_t(n % 16), Decision{true, 0, 0});
    if (n >= 16)
      script.push_back({false, 0, 1});
    Encoded e = encode(script, c.contexts);
    ASSERT_FALSE(e.bytes.empty());
    int misses = 0;
    ASSERT_EQ(replay(e.bytes, script, e, &misses), script.size());
    if (e.bytes.back() == 0xFF) {
      padded++;
      EXPECT_EQ(misses, 24);
    } else {
      EXPECT_LE(misses, 24);
    }
  }
  EXPECT_GE(padded, 16);
}

// The size of the blocks the settled bytes go out in changes only how often
// they are written: the data is the same, and small blocks have it reach
// the stream while the coding goes on, never more than a block and a carry
// behind. Fair bits make runs of 0xFF that carries turn over.
TEST(ZPEncoder, WriteBlocksLeaveTheDataAsItIs) {
  for (Source source : {Uniform, Skewed}) {
    RoundTrip c = {"", source, 200000, 16, 41};
    const std::vector<Decision> script = make_script(c);
    const Encoded e = encode(script, c.contexts);
    for (size_t block : {size_t(0), size_t(1), size_t(64), size_t(1) << 20}) {
      SCOPED_TRACE(testing::Message() << "source " << source << " block " << block);
      VectorStream out;
      size_t most_behind = 0;
      {
        ZPEncoder zp(out, block);
        std::vector<ZPContext> contexts(size_t(c.contexts), 0);
        for (size_t i = 0; i < script.size(); i++) {
          const Decision &d = script[i];
          if (d.fixed)
            zp.encode_fixed(d.bit, iw_split(zp.get_interval()));
          else
            zp.encode_bit(contexts[d.ctx], d.bit);
          // Where the finished data has got to by now: the bytes a flush
          // here would give take no more than the settled ones and the
          // register.
          if (i % 1000 == 999 && block <= 64) {
            const size_t coded = size_t(double(e.bytes.size()) * double(i + 1) / double(script.size()));
            if (coded > out.data.size())
              most_behind = std::max(most_behind, coded - out.data.size());
          }
        }
      }
      EXPECT_EQ(out.data, e.bytes);
      if (block <= 64) {
        EXPECT_LT(most_behind, 64u + 400u);
      }
    }
  }
}

// Bits coded a row at a time give the bytes and contexts of the same bits
// coded one by one, and the size the data will come to at least never
// passes what they do come to, while falling short of it by no more than
// the decoder's fill reads.
TEST(ZPEncoder, RowsOfBitsAndTheLeastSize) {
  for (Source source : {Uniform, Skewed, RareLps, MpsOnly}) {
    RoundTrip c = {"", source, 100000, 64, 53};
    const std::vector<Decision> script = make_script(c);
    const Encoded e = encode(script, c.contexts);
    SCOPED_TRACE(testing::Message() << "source " << source);
    std::mt19937 rng(7);
    VectorStream out;
    std::vector<ZPContext> contexts(size_t(c.contexts), 0);
    std::vector<size_t> least;
    {
      ZPEncoder zp(out);
      std::vector<uint16_t> ctx;
      std::vector<unsigned char> bits;
      for (size_t i = 0; i < script.size();) {
        const size_t n = std::min(script.size() - i, size_t(rng() % 300));  // rows of 0 bits too
        ctx.clear();
        bits.clear();
        for (size_t k = i; k < i + n; k++) {
          ctx.push_back(script[k].ctx);
          bits.push_back(script[k].bit ? (unsigned char)(1 + rng() % 255) : 0);  // any non-zero is 1
        }
        zp.encode_bits(contexts.data(), ctx.data(), bits.data(), int(n));
        i += n;
        if (n) {
          ASSERT_EQ(zp.get_interval(), e.interval[i - 1]) << "after " << i;
        }
        least.push_back(zp.least_size());
      }
      zp.flush();
    }
    EXPECT_EQ(out.data, e.bytes);
    EXPECT_EQ(contexts, e.contexts);
    EXPECT_TRUE(std::is_sorted(least.begin(), least.end()));
    EXPECT_LE(least.back(), out.data.size());
    EXPECT_GE(least.back() + 24, out.data.size());
  }
}

TEST(ZPEncoder, DestructorFlushes) {
  RoundTrip c = {"", WithFixed, 5000, 4, 31};
  std::vector<Decision> script = make_script(c);
  Encoded e = encode(script, c.contexts);
  VectorStream out;
  {
    ZPEncoder zp(out);
    std::vector<ZPContext> contexts(4, 0);
    for (const Decision &d : script) {
      if (d.fixed)
        zp.encode_fixed(d.bit, iw_split(zp.get_interval()));
      else
        zp.encode_bit(contexts[d.ctx], d.bit);
    }
  }
  EXPECT_EQ(out.data, e.bytes);
}

}  // namespace
