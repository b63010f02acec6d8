// libFuzzer target: a whole file along the converter's road: decoding, the
// legality tests, rendering at several sizes, segments and modes, PNM output.
#include "FuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  try {
    fuzz::run_page(data, size);
  } catch (const GException &) {
    // A refusal by the one error mechanism is the expected outcome.
  }
  return 0;
}
