// Bit positions in masks, for the scans that walk set bits one at a time.
#ifndef BITS_H
#define BITS_H

#include <cstdint>

// The lowest and the highest set bit of m, which is not 0.
inline int lowest_set_bit64(uint64_t m) {
#if defined(__GNUC__)
  return __builtin_ctzll(m);
#else
  int i = 0;
  while (!(m & 1)) {
    m >>= 1;
    i++;
  }
  return i;
#endif
}

inline int lowest_set_bit(unsigned m) { return lowest_set_bit64(m); }

inline int highest_set_bit(unsigned m) {
#if defined(__GNUC__)
  return 31 - __builtin_clz(m);
#else
  int i = 31;
  while (!(m & 0x80000000u)) {
    m <<= 1;
    i--;
  }
  return i;
#endif
}

#endif
