// The C interface's failures: a status with the message and the location
// of the error behind it, kept in the handle that saw it.
#ifndef YALO_STATUS_H
#define YALO_STATUS_H

#include <cstdio>
#include <cstring>
#include <string>

#include "GException.h"
#include "yalo/yalo.h"

// The int a C caller stored in an enum field: C allows any int there, and
// loading one outside the enum's values as the enum is undefined in C++.
template <class E> int yalo_raw(const E &field) {
  static_assert(sizeof(E) == sizeof(int), "the interface's enums are ints");
  int v;
  std::memcpy(&v, &field, sizeof v);
  return v;
}

struct YaloError {
  yalo_status status = YALO_OK;
  std::string message, location;

  void clear() {
    status = YALO_OK;
    message.clear();
    location.clear();
  }
  // Keeps a failure as yalotopnm reports it: the cause, then "(file:line)".
  yalo_status set(yalo_status s, const char *cause, const char *file, int line) noexcept {
    status = s;
    try {
      message = cause ? cause : "Invalid exception";
      location.clear();
      if (file) {
        char at[32];
        std::snprintf(at, sizeof at, ":%d", line);
        location = std::string("(") + file + (line >= 1 ? at : "") + ")";
      }
    } catch (...) {
      // With no memory for the text the status still tells.
    }
    return s;
  }
  yalo_status set(yalo_status s, const GException &exc) noexcept {
    return set(s, exc.get_cause(), exc.get_file(), exc.get_line());
  }
};

// The status of an error raised by the decoder: limits and memory by their
// messages, a request the page cannot meet as an argument, anything else
// as `otherwise`.
inline yalo_status yalo_classify(const GException &exc, yalo_status otherwise) {
  const char *cause = exc.get_cause();
  if (!cause)
    return otherwise;
  if (cause == GException::outofmemory || !std::strcmp(cause, GException::outofmemory))
    return YALO_ERROR_MEMORY;
  static const char *const limits[] = {"Not enough memory allowed", "The requested image is larger than allowed",
                                       "Output at the default scale is too large",
                                       "The file is larger than"};
  for (const char *l : limits)
    if (!std::strncmp(cause, l, std::strlen(l)))
      return YALO_ERROR_LIMIT;
  static const char *const requests[] = {"(YaloImage::get_pixmap) Illegal target", "Requested",
                                         "Duplicate", "The output buffer", "The segment",
                                         "Unknown", "Only a bilevel", "(YaloImage::get_pixmap) Requested image exceeds",
                                         "(YaloImage::get_bitmap) Requested image exceeds"};
  for (const char *r : requests)
    if (!std::strncmp(cause, r, std::strlen(r)))
      return YALO_ERROR_ARGUMENT;
  return otherwise;
}

#endif
