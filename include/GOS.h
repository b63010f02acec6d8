// GOS: the few operating-system services the converter needs.
#ifndef GOS_H
#define GOS_H

#include <cstdint>

class GOS {
public:
  // Milliseconds from a fixed origin, wrapping at 2^32. Only the difference of
  // two readings means anything, taken in unsigned 32-bit arithmetic.
  static uint32_t ticks();
};

#endif
