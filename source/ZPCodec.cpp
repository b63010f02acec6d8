/*
 * Decodes binary decisions from a byte stream with the adaptive ZP arithmetic coder. The
 * constructor unpacks the state table into separate arrays and primes a 16-bit code register and a
 * 32-bit bit buffer. A decision compares a split z with code: z above code yields the less
 * probable symbol, otherwise the more probable one, and the matching renormalization shifts
 * interval and code together. Both renormalizations leave at least 16 bits buffered and fence in
 * step with code, which the next decision relies on. Missing input is replaced by 0xFF bytes until
 * a small budget runs out, and then an EOF exception is thrown.
 */
#include "ZPCodec.h"

#include "GException.h"

static const char unit_file[] = "..\\source\\ZPCodec.cpp";

// p, m, up, dn of each state.
const ZPTableRow zp_default_table[256] = {
    {0x8000, 0x0000,  84, 145},  // 0
    {0x8000, 0x0000,   3,   4},
    {0x8000, 0x0000,   4,   3},
    {0x6BBD, 0x10A5,   5,   1},
    {0x6BBD, 0x10A5,   6,   2},
    {0x5D45, 0x1F28,   7,   3},
    {0x5D45, 0x1F28,   8,   4},
    {0x51B9, 0x2BD3,   9,   5},
    {0x51B9, 0x2BD3,  10,   6},  // 8
    {0x4813, 0x36E3,  11,   7},
    {0x4813, 0x36E3,  12,   8},
    {0x3FD5, 0x408C,  13,   9},
    {0x3FD5, 0x408C,  14,  10},
    {0x38B1, 0x48FD,  15,  11},
    {0x38B1, 0x48FD,  16,  12},
    {0x3275, 0x505D,  17,  13},
    {0x3275, 0x505D,  18,  14},  // 16
    {0x2CFD, 0x56D0,  19,  15},
    {0x2CFD, 0x56D0,  20,  16},
    {0x2825, 0x5C71,  21,  17},
    {0x2825, 0x5C71,  22,  18},
    {0x23AB, 0x615B,  23,  19},
    {0x23AB, 0x615B,  24,  20},
    {0x1F87, 0x65A5,  25,  21},
    {0x1F87, 0x65A5,  26,  22},  // 24
    {0x1BBB, 0x6962,  27,  23},
    {0x1BBB, 0x6962,  28,  24},
    {0x1845, 0x6CA2,  29,  25},
    {0x1845, 0x6CA2,  30,  26},
    {0x1523, 0x6F74,  31,  27},
    {0x1523, 0x6F74,  32,  28},
    {0x1253, 0x71E6,  33,  29},
    {0x1253, 0x71E6,  34,  30},  // 32
    {0x0FCF, 0x7404,  35,  31},
    {0x0FCF, 0x7404,  36,  32},
    {0x0D95, 0x75D6,  37,  33},
    {0x0D95, 0x75D6,  38,  34},
    {0x0B9D, 0x7768,  39,  35},
    {0x0B9D, 0x7768,  40,  36},
    {0x09E3, 0x78C2,  41,  37},
    {0x09E3, 0x78C2,  42,  38},  // 40
    {0x0861, 0x79EA,  43,  39},
    {0x0861, 0x79EA,  44,  40},
    {0x0711, 0x7AE7,  45,  41},
    {0x0711, 0x7AE7,  46,  42},
    {0x05F1, 0x7BBE,  47,  43},
    {0x05F1, 0x7BBE,  48,  44},
    {0x04F9, 0x7C75,  49,  45},
    {0x04F9, 0x7C75,  50,  46},  // 48
    {0x0425, 0x7D0F,  51,  47},
    {0x0425, 0x7D0F,  52,  48},
    {0x0371, 0x7D91,  53,  49},
    {0x0371, 0x7D91,  54,  50},
    {0x02D9, 0x7DFE,  55,  51},
    {0x02D9, 0x7DFE,  56,  52},
    {0x0259, 0x7E5A,  57,  53},
    {0x0259, 0x7E5A,  58,  54},  // 56
    {0x01ED, 0x7EA6,  59,  55},
    {0x01ED, 0x7EA6,  60,  56},
    {0x0193, 0x7EE6,  61,  57},
    {0x0193, 0x7EE6,  62,  58},
    {0x0149, 0x7F1A,  63,  59},
    {0x0149, 0x7F1A,  64,  60},
    {0x010B, 0x7F45,  65,  61},
    {0x010B, 0x7F45,  66,  62},  // 64
    {0x00D5, 0x7F6B,  67,  63},
    {0x00D5, 0x7F6B,  68,  64},
    {0x00A5, 0x7F8D,  69,  65},
    {0x00A5, 0x7F8D,  70,  66},
    {0x007B, 0x7FAA,  71,  67},
    {0x007B, 0x7FAA,  72,  68},
    {0x0057, 0x7FC3,  73,  69},
    {0x0057, 0x7FC3,  74,  70},  // 72
    {0x003B, 0x7FD7,  75,  71},
    {0x003B, 0x7FD7,  76,  72},
    {0x0023, 0x7FE7,  77,  73},
    {0x0023, 0x7FE7,  78,  74},
    {0x0013, 0x7FF2,  79,  75},
    {0x0013, 0x7FF2,  80,  76},
    {0x0007, 0x7FFA,  81,  77},
    {0x0007, 0x7FFA,  82,  78},  // 80
    {0x0001, 0x7FFF,  81,  79},
    {0x0001, 0x7FFF,  82,  80},
    {0x5695, 0x0000,   9,  85},
    {0x24EE, 0x0000,  86, 226},
    {0x8000, 0x0000,   5,   6},
    {0x0D30, 0x0000,  88, 176},
    {0x481A, 0x0000,  89, 143},
    {0x0481, 0x0000,  90, 138},  // 88
    {0x3579, 0x0000,  91, 141},
    {0x017A, 0x0000,  92, 112},
    {0x24EF, 0x0000,  93, 135},
    {0x007B, 0x0000,  94, 104},
    {0x1978, 0x0000,  95, 133},
    {0x0028, 0x0000,  96, 100},
    {0x10CA, 0x0000,  97, 129},
    {0x000D, 0x0000,  82,  98},  // 96
    {0x0B5D, 0x0000,  99, 127},
    {0x0034, 0x0000,  76,  72},
    {0x078A, 0x0000, 101, 125},
    {0x00A0, 0x0000,  70, 102},
    {0x050F, 0x0000, 103, 123},
    {0x0117, 0x0000,  66,  60},
    {0x0358, 0x0000, 105, 121},
    {0x01EA, 0x0000, 106, 110},  // 104
    {0x0234, 0x0000, 107, 119},
    {0x0144, 0x0000,  66, 108},
    {0x0173, 0x0000, 109, 117},
    {0x0234, 0x0000,  60,  54},
    {0x00F5, 0x0000, 111, 115},
    {0x0353, 0x0000,  56,  48},
    {0x00A1, 0x0000,  69, 113},
    {0x05C5, 0x0000, 114, 134},  // 112
    {0x011A, 0x0000,  65,  59},
    {0x03CF, 0x0000, 116, 132},
    {0x01AA, 0x0000,  61,  55},
    {0x0285, 0x0000, 118, 130},
    {0x0286, 0x0000,  57,  51},
    {0x01AB, 0x0000, 120, 128},
    {0x03D3, 0x0000,  53,  47},
    {0x011A, 0x0000, 122, 126},  // 120
    {0x05C5, 0x0000,  49,  41},
    {0x00BA, 0x0000, 124,  62},
    {0x08AD, 0x0000,  43,  37},
    {0x007A, 0x0000,  72,  66},
    {0x0CCC, 0x0000,  39,  31},
    {0x01EB, 0x0000,  60,  54},
    {0x1302, 0x0000,  33,  25},
    {0x02E6, 0x0000,  56,  50},  // 128
    {0x1B81, 0x0000,  29, 131},
    {0x045E, 0x0000,  52,  46},
    {0x24EF, 0x0000,  23,  17},
    {0x0690, 0x0000,  48,  40},
    {0x2865, 0x0000,  23,  15},
    {0x09DE, 0x0000,  42, 136},
    {0x3987, 0x0000, 137,   7},
    {0x0DC8, 0x0000,  38,  32},  // 136
    {0x2C99, 0x0000,  21, 139},
    {0x10CA, 0x0000, 140, 172},
    {0x3B5F, 0x0000,  15,   9},
    {0x0B5D, 0x0000, 142, 170},
    {0x5695, 0x0000,   9,  85},
    {0x078A, 0x0000, 144, 168},
    {0x8000, 0x0000, 141, 248},
    {0x050F, 0x0000, 146, 166},  // 144
    {0x24EE, 0x0000, 147, 247},
    {0x0358, 0x0000, 148, 164},
    {0x0D30, 0x0000, 149, 197},
    {0x0234, 0x0000, 150, 162},
    {0x0481, 0x0000, 151,  95},
    {0x0173, 0x0000, 152, 160},
    {0x017A, 0x0000, 153, 173},
    {0x00F5, 0x0000, 154, 158},  // 152
    {0x007B, 0x0000, 155, 165},
    {0x00A1, 0x0000,  70, 156},
    {0x0028, 0x0000, 157, 161},
    {0x011A, 0x0000,  66,  60},
    {0x000D, 0x0000,  81, 159},
    {0x01AA, 0x0000,  62,  56},
    {0x0034, 0x0000,  75,  71},
    {0x0286, 0x0000,  58,  52},  // 160
    {0x00A0, 0x0000,  69, 163},
    {0x03D3, 0x0000,  54,  48},
    {0x0117, 0x0000,  65,  59},
    {0x05C5, 0x0000,  50,  42},
    {0x01EA, 0x0000, 167, 171},
    {0x08AD, 0x0000,  44,  38},
    {0x0144, 0x0000,  65, 169},
    {0x0CCC, 0x0000,  40,  32},  // 168
    {0x0234, 0x0000,  59,  53},
    {0x1302, 0x0000,  34,  26},
    {0x0353, 0x0000,  55,  47},
    {0x1B81, 0x0000,  30, 174},
    {0x05C5, 0x0000, 175, 193},
    {0x24EF, 0x0000,  24,  18},
    {0x03CF, 0x0000, 177, 191},
    {0x2B74, 0x0000, 178, 222},  // 176
    {0x0285, 0x0000, 179, 189},
    {0x201D, 0x0000, 180, 218},
    {0x01AB, 0x0000, 181, 187},
    {0x1715, 0x0000, 182, 216},
    {0x011A, 0x0000, 183, 185},
    {0x0FB7, 0x0000, 184, 214},
    {0x00BA, 0x0000,  69,  61},
    {0x0A67, 0x0000, 186, 212},  // 184
    {0x01EB, 0x0000,  59,  53},
    {0x06E7, 0x0000, 188, 210},
    {0x02E6, 0x0000,  55,  49},
    {0x0496, 0x0000, 190, 208},
    {0x045E, 0x0000,  51,  45},
    {0x030D, 0x0000, 192, 206},
    {0x0690, 0x0000,  47,  39},
    {0x0206, 0x0000, 194, 204},  // 192
    {0x09DE, 0x0000,  41, 195},
    {0x0155, 0x0000, 196, 202},
    {0x0DC8, 0x0000,  37,  31},
    {0x00E1, 0x0000, 198, 200},
    {0x2B74, 0x0000, 199, 243},
    {0x0094, 0x0000,  72,  64},
    {0x201D, 0x0000, 201, 239},
    {0x0188, 0x0000,  62,  56},  // 200
    {0x1715, 0x0000, 203, 237},
    {0x0252, 0x0000,  58,  52},
    {0x0FB7, 0x0000, 205, 235},
    {0x0383, 0x0000,  54,  48},
    {0x0A67, 0x0000, 207, 233},
    {0x0547, 0x0000,  50,  44},
    {0x06E7, 0x0000, 209, 231},
    {0x07E2, 0x0000,  46,  38},  // 208
    {0x0496, 0x0000, 211, 229},
    {0x0BC0, 0x0000,  40,  34},
    {0x030D, 0x0000, 213, 227},
    {0x1178, 0x0000,  36,  28},
    {0x0206, 0x0000, 215, 225},
    {0x19DA, 0x0000,  30,  22},
    {0x0155, 0x0000, 217, 223},
    {0x24EF, 0x0000,  26,  16},  // 216
    {0x00E1, 0x0000, 219, 221},
    {0x320E, 0x0000,  20, 220},
    {0x0094, 0x0000,  71,  63},
    {0x432A, 0x0000,  14,   8},
    {0x0188, 0x0000,  61,  55},
    {0x447D, 0x0000,  14, 224},
    {0x0252, 0x0000,  57,  51},
    {0x5ECE, 0x0000,   8,   2},  // 224
    {0x0383, 0x0000,  53,  47},
    {0x8000, 0x0000, 228,  87},
    {0x0547, 0x0000,  49,  43},
    {0x481A, 0x0000, 230, 246},
    {0x07E2, 0x0000,  45,  37},
    {0x3579, 0x0000, 232, 244},
    {0x0BC0, 0x0000,  39,  33},
    {0x24EF, 0x0000, 234, 238},  // 232
    {0x1178, 0x0000,  35,  27},
    {0x1978, 0x0000, 138, 236},
    {0x19DA, 0x0000,  29,  21},
    {0x2865, 0x0000,  24,  16},
    {0x24EF, 0x0000,  25,  15},
    {0x3987, 0x0000, 240,   8},
    {0x320E, 0x0000,  19, 241},
    {0x2C99, 0x0000,  22, 242},  // 240
    {0x432A, 0x0000,  13,   7},
    {0x3B5F, 0x0000,  16,  10},
    {0x447D, 0x0000,  13, 245},
    {0x5695, 0x0000,  10,   2},
    {0x5ECE, 0x0000,   7,   1},
    {0x8000, 0x0000, 244,  83},
    {0x8000, 0x0000, 249, 250},
    {0x5695, 0x0000,  10,   2},  // 248
    {0x481A, 0x0000,  89, 143},
    {0x481A, 0x0000, 230, 246},
    {0x0000, 0x0000,   0,   0},
    {0x0000, 0x0000,   0,   0},
    {0x0000, 0x0000,   0,   0},
    {0x0000, 0x0000,   0,   0},
    {0x0000, 0x0000,   0,   0},
};

// A decoder starts reading here, so the stream must already stand at the first coded byte. Input
// is taken a block at a time, which leaves the stream position ahead of what has been decoded.
ZPCodec::ZPCodec(ByteStream &stream, bool encoding) : stream(stream), encoding(encoding) {
  for (int i = 0; i < 256; i++) {
    lps_size[i] = zp_default_table[i].p;
    mps_limit[i] = zp_default_table[i].m;
    next_on_mps[i] = zp_default_table[i].up;
    next_on_lps[i] = zp_default_table[i].dn;
  }
  // Tabulates the run of ones at the top of each byte, for the renormalization path without a
  // compiler builtin. 0xE5 is 11100101 and gives 3; 0xFF gives 8, because b shifts down to zero
  // and ends the loop.
  for (int i = 0; i < 256; i++) {
    int n = 0;
    for (int b = 0x80; b && (i & b); b >>= 1)
      n++;
    leading_ones[i] = uint8_t(n);
  }
  if (this->encoding)
    return;  // the encoding half is not part of the converter
  // The first two bytes stand in as 0xFF when missing, without using the budget.
  code = uint32_t(next_byte()) << 8;
  code |= uint32_t(next_byte());
  // Must be set before refill(), which spends it. An empty stream leaves code at 0xFFFF and the
  // first refill() takes four from the budget, leaving 21.
  eof_budget = 25;
  // Zero makes refill() load four whole bytes, so decoding starts with 32 bits buffered.
  bit_count = 0;
  refill();
  fence = code < 0x8000 ? code : 0x7FFF;
}

// Overwrites the block, so it may run only once the unread bytes are used up; both callers test
// block_next against block_end first. A read of zero bytes leaves the two pointers equal, so the
// next request tries the stream again.
bool ZPCodec::fill_block() {
  const size_t got = stream.read(block, sizeof(block));
  block_next = block;
  block_end = block + got;
  return got > 0;
}

int ZPCodec::next_byte() {
  if (block_next == block_end && !fill_block())
    return 0xFF;
  return *block_next++;
}

// Rejects a decision count that the remaining input could not support, before the caller starts
// work on it. A negative remaining() skips the check.
void ZPCodec::expect_decisions(uint64_t n) {
  const long left = stream.remaining();
  if (left < 0)
    return;
  // Bits still to come: the buffered ones, the stream's, and the fill bytes
  // that the budget still tolerates.
  const uint64_t bits = uint64_t(bit_count) + 8 * uint64_t(block_end - block_next) +
                        8 * (uint64_t(left) + eof_budget);
  // Allows 0x8000 decisions per available bit, plus one extra share. With 32 bits buffered, an
  // empty block, 100 bytes left in the stream and a budget of 25, bits is 32 + 8 * 125 = 1032 and
  // the limit is 0x8000 * 1033 = 33849344.
  if (n > 0x8000 * (bits + 1))
    G_THROW_AT("EOF", unit_file, 645);
}

void ZPCodec::refill() {
  // Stops with 25 to 32 bits buffered. Starting a round at 25 or more would push unread bits out
  // of the top of the 32-bit buffer.
  while (bit_count <= 24) {
    if (block_next != block_end || fill_block()) {
      last_byte = *block_next++;
    } else {
      last_byte = 0xFF;
      // Starting from 25, this tolerates 24 missing bytes and throws on the 25th, so truncated
      // data cannot feed the decoder fill bytes forever.
      if (--eof_budget < 1)
        G_THROW_AT("EOF", unit_file, 645);
    }
    // New bytes enter at the bottom, so the next bit to use is at position bit_count - 1. Bits
    // above that are already spent and stay in place, which is why readers mask them off.
    bit_buffer = (bit_buffer << 8) | last_byte;
    bit_count = uint8_t(bit_count + 8);
  }
}

// Shifts out all leading ones of interval at once, since a less probable symbol can cost several
// bits. The shift is at most 16, which the 16 bits guaranteed on entry always cover.
void ZPCodec::lps_renormalize() {
#if defined(__GNUC__)
  // The leading ones of the 16-bit interval (none after some fixed splits).
  const int shift = __builtin_clz(~(interval << 16));
#else
  // An interval of 0xC123 starts with two ones and shifts by 2. For 0xFF80 the high byte is all
  // ones, so the count goes on into the low byte: 8 + 1 = 9.
  int shift = interval >= 0xFF00 ? 8 + leading_ones[interval & 0xFF]
                                 : leading_ones[(interval >> 8) & 0xFF];
#endif
  // Lowered before code is rebuilt, because the new bit_count is the position of the lowest bit to
  // fetch.
  bit_count = uint8_t(bit_count - shift);
  interval = (interval << shift) & 0xFFFF;
  // Widened so that a shift of 0 (a fixed split more than 0x8000 above the
  // interval) with all 32 bits buffered stays defined.
  code = ((code << shift) & 0xFFFF) |
         (uint32_t(uint64_t(bit_buffer) >> bit_count) & ((1u << shift) - 1));
  if (bit_count < 16)
    refill();
  // Capped at 0x7FFF so that one comparison answers two questions: a split at or below fence is
  // neither above code nor large enough to need a shift. It has to be recomputed whenever code
  // changes.
  fence = code < 0x8000 ? code : 0x7FFF;
}

// Shifts by exactly one bit, which is right only if z lies in 0x8000 to 0xFFFF: the top one drops
// out, so 0x9000 becomes an interval of 0x2000.
void ZPCodec::mps_renormalize(uint32_t z) {
  bit_count = uint8_t(bit_count - 1);
  interval = (z << 1) & 0xFFFF;
  code = ((code << 1) & 0xFFFF) | ((bit_buffer >> bit_count) & 1);
  if (bit_count < 16)
    refill();
  fence = code < 0x8000 ? code : 0x7FFF;
}

// Settles a decision whose split may need a shift or may exceed code, and adapts ctx on the way. z
// is the proposed split, not yet limited.
int ZPCodec::decode_bit_slow(ZPContext &ctx, uint32_t z) {
  // The low bit of the state number is its more probable symbol. It is read before ctx moves,
  // since a move can flip it: state 1 goes to state 4 on a less probable symbol.
  int bit = ctx & 1;
  // Limits the split when interval is already large. With interval 0x7000 and z 0xCD45, d is
  // 0x6000 + 0x4F51 = 0xAF51 and replaces z. For z of 0x8000 or more, d is also at least 0x8000,
  // so the one-bit shift below remains valid.
  uint32_t d = 0x6000 + ((z + interval) >> 2);
  if (z > d)
    z = d;
  if (z > code) {
    // Adding the distance from z to 0x10000 moves interval and code up by the same amount, which
    // keeps their difference. As code is below z, the sum still fits in 16 bits.
    uint32_t w = 0x10000 - z;
    interval += w;
    code += w;
    ctx = next_on_lps[ctx];
    lps_renormalize();
    return 1 - bit;
  }
  // Unlike the other branch, the state advances only once interval has reached the threshold of
  // its row; rows with m of 0 advance every time. The test needs the old interval, so it comes
  // before mps_renormalize().
  if (interval >= mps_limit[ctx])
    ctx = next_on_mps[ctx];
  mps_renormalize(z);
  return bit;
}

// Same decision without a context: z is used as given, with no limit applied and no state adapted.
// mps must be 0 or 1 for the flip to work, and z needs its top bit set for the one-bit shift.
int ZPCodec::decode_fixed(int mps, uint32_t z) {
  if (z > code) {
    uint32_t w = 0x10000 - z;
    interval += w;
    code += w;
    lps_renormalize();
    return mps ^ 1;
  }
  mps_renormalize(z);
  return mps;
}
