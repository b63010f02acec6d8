/*
 * Builds strings on a representation that keeps its header and characters in one allocation. Empty
 * strings share one static representation, so rep always points at something. Changes build a new
 * representation and then switch rep to it, leaving the old characters untouched.
 */
#include "GString.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <new>

GStringRep *GStringRep::create(int n) {
  if (n <= 0)
    return empty();
  // The extra byte holds the NUL; the n characters before it are left for the caller to fill.
  void *mem = ::operator new(sizeof(GStringRep) + size_t(n) + 1);
  GStringRep *rep = new (mem) GStringRep();
  rep->size = n;
  rep->data()[n] = 0;
  return rep;
}

// The empty representation lives in static storage with room for its NUL.
struct GStringEmpty {
  GStringRep rep;
  char nul = 0;
};

GStringRep *GStringRep::empty() {
  static GStringEmpty *instance = new GStringEmpty();  // never freed
  return &instance->rep;
}

void GStringRep::destroy() {
  if (this == empty())
    return;
  this->~GStringRep();
  ::operator delete(this);
}

GString::GString() : rep(GStringRep::empty()) {}

GString::GString(const char *s) : GString(s, s ? int(std::strlen(s)) : 0) {}

GString::GString(const char *buf, int n) : rep(GStringRep::empty()) {
  if (!buf || n <= 0)
    return;
  // The search stops at n, so buf needs no terminator; an earlier NUL ends the string.
  const void *nul = std::memchr(buf, 0, size_t(n));
  int len = nul ? int(static_cast<const char *>(nul) - buf) : n;
  if (len > 0) {
    GStringRep *r = GStringRep::create(len);
    std::memcpy(r->data(), buf, size_t(len));
    rep = r;
  }
}

void GString::clear() { rep = GStringRep::empty(); }

GString &GString::format(const char *fmt, ...) {
  char buffer[4096];
  buffer[sizeof(buffer) - 1] = 0;
  std::va_list args;
  va_start(args, fmt);
  int n = std::vsnprintf(buffer, sizeof(buffer), fmt, args);
  va_end(args);
  if (n < 0 || n > 4095)
    std::abort();
  *this = GString(buffer);
  return *this;
}

// Keeps the text up to its first NUL, cut or zero-padded to n: "abcdef" with n = 3 gives "abc". A
// negative n keeps the current length.
char *GString::rebuffer(int n) {
  const char *old = rep->data();
  int oldlen = int(std::strlen(old));
  if (n < 0)
    n = oldlen;
  GStringRep *r = GStringRep::create(n);
  if (n > 0) {
    int keep = oldlen < n ? oldlen : n;
    std::memcpy(r->data(), old, size_t(keep));
    std::memset(r->data() + keep, 0, size_t(n - keep));
  }
  rep = r;
  return rep->data();
}

GString operator+(const GString &a, const GString &b) {
  int la = int(std::strlen(a.c_str())), lb = int(std::strlen(b.c_str()));
  if (la + lb == 0)
    return GString();
  GStringRep *r = GStringRep::create(la + lb);
  std::memcpy(r->data(), a.c_str(), size_t(la));
  std::memcpy(r->data() + la, b.c_str(), size_t(lb));
  return GString(GString::AdoptRep(), r);
}
