#include "ZPEncoder.h"

#include <exception>

// The decoder's view: its interval is [interval, 0x10000) in a 16-bit window
// and its code register is the code value's offset in that window. An LPS
// moves the window and keeps the lower bound; an MPS raises the lower bound by
// z - interval; every renormalising shift doubles both about the window's top.
// So the encoder keeps the absolute lower bound and the decoder's interval, and
// any code value inside the final interval replays every decision.

namespace {

// Number of leading 1 bits of a 16-bit value, as the decoder's shift count:
// the leading zeros of its complement, which the low ones of the shift end.
int leading_ones16(uint32_t x) { return __builtin_clz(~(x << 16)); }

}  // namespace

ZPEncoder::ZPEncoder(ByteStream &out, size_t write_block)
    : out(out), write_block(write_block ? write_block : 1) {}

ZPEncoder::ZPEncoder(const ZPEncoder &from, ByteStream &out)
    : out(out), write_block(from.write_block), flushed(from.flushed), interval(from.interval),
      low(from.low), low_bits(from.low_bits), held(from.held), written(from.written),
      decoder_bits(from.decoder_bits), decoder_reads(from.decoder_reads) {}

ZPEncoder::~ZPEncoder() noexcept(false) {
  if (!flushed && std::uncaught_exceptions() == 0)
    flush();
}

// Inline into the coding steps: a page of noise takes the slow path for
// most of its pixels, and a call per shift costs as much as the shift.
inline __attribute__((always_inline)) void ZPEncoder::shift(int count) {
  low <<= count;
  low_bits += count;
  decoder_bits -= count;
  if (decoder_bits < 16) {
    // Refills of 8 bits until more than 24 are held: as many as the loop
    // of single refills would make.
    const int refills = (24 - decoder_bits) / 8 + 1;
    decoder_bits += 8 * refills;
    decoder_reads += size_t(refills);
  }
  // Keeping at least 16 pending bits keeps the interval's width within the
  // register, so a settled byte takes at most one carry later on.
  while (low_bits >= 24)
    settle_byte();
}

inline __attribute__((always_inline)) void ZPEncoder::code_lps(uint32_t z) {
  // The lower bound stays; the interval shrinks to [interval, z).
  interval += 0x10000 - z;
  int count = leading_ones16(interval);
  interval = (interval << count) & 0xFFFF;
  shift(count);
}

inline __attribute__((always_inline)) void ZPEncoder::code_mps(uint32_t z) {
  // z is at least 0x8000 here, so the decoder's truncation of code and
  // interval to 16 bits is the doubling about the window's top.
  low += z - interval;
  interval = (z << 1) & 0xFFFF;
  shift(1);
}

void ZPEncoder::encode_bit_slow(ZPContext &ctx, bool bit, uint32_t z) {
  uint32_t d = 0x6000 + ((z + interval) >> 2);
  if (z > d)
    z = d;
  if (bit != ((ctx & 1) != 0)) {
    ctx = zp_default_table[ctx].dn;
    code_lps(z);
  } else {
    if (interval >= zp_default_table[ctx].m)
      ctx = zp_default_table[ctx].up;
    code_mps(z);
  }
}

void ZPEncoder::encode_fixed(int bit, uint32_t z) {
  if (bit)
    code_lps(z);
  else
    code_mps(z);
}


void ZPEncoder::settle_byte() {
  uint64_t mask = (uint64_t(1) << low_bits) - 1;
  if (low > mask) {
    carry();
    low &= mask;
  }
  low_bits -= 8;
  put_byte((unsigned char)(low >> low_bits));
  low &= (uint64_t(1) << low_bits) - 1;
}

void ZPEncoder::carry() {
  // A run of 0xFF turns into 0x00 and the byte before it goes up by one.
  size_t i = held.size();
  while (i > 0 && held[i - 1] == 0xFF)
    held[--i] = 0x00;
  if (i > 0)
    held[i - 1]++;
}

void ZPEncoder::put_byte(unsigned char byte) {
  // A byte below 0xFE takes at most one carry, so it never passes one on and
  // never becomes 0xFF: whatever comes before it is final.
  if (byte < 0xFE && held.size() >= write_block)
    write_held(held.size());
  held.push_back(byte);
}

void ZPEncoder::write_held(size_t count) {
  out.write_fully(held.data(), count);
  written += count;
  held.erase(held.begin(), held.begin() + long(count));
}

void ZPEncoder::flush() {
  if (flushed)
    return;
  flushed = true;

  uint64_t top = uint64_t(1) << low_bits;
  if (low >= top) {
    carry();
    low -= top;
  }
  // The final interval is [low, low + width) at the register's scale. Either
  // it reaches the next multiple of 2^low_bits, and the register can be all
  // ones, or the value with the most trailing ones lies inside the register.
  uint64_t end = low + (0x10000 - interval);
  uint64_t value;
  if (end >= top) {
    value = top - 1;
  } else {
    int t = low_bits;
    while (((end >> t) << t) < low + 1)
      t--;
    value = ((end >> t) << t) - 1;
  }
  int bits = low_bits;
  while (bits >= 8) {
    bits -= 8;
    put_byte((unsigned char)(value >> bits));
  }
  if (bits > 0)
    put_byte((unsigned char)((value << (8 - bits)) | (0xFFu >> bits)));

  while (!held.empty() && held.back() == 0xFF)
    held.pop_back();
  // The first two bytes are read without counting; each refill read past the
  // data uses one of the 24 fill reads the decoder tolerates.
  size_t needed = decoder_reads > 22 ? decoder_reads - 22 : 0;
  while (written + held.size() < needed)
    held.push_back(0xFF);
  write_held(held.size());
}
