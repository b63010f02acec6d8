#include "GOS.h"

#include <chrono>

uint32_t GOS::ticks() {
  // A steady clock, so that the -v timings never go backwards when the wall
  // clock is adjusted; truncation to 32 bits gives the wrap-around.
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  return static_cast<uint32_t>(static_cast<uint64_t>(ms));
}
