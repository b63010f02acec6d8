// Immutable, reference-counted strings sharing one static empty representation.
#ifndef GSTRING_H
#define GSTRING_H

#include <cstring>

#include "GException.h"
#include "GSmartPointer.h"

class GStringRep : public GPEnabled {
public:
  int size;
  char *data() { return reinterpret_cast<char *>(this + 1); }
  const char *data() const { return reinterpret_cast<const char *>(this + 1); }

  // A representation of n characters: header, size and n + 1 bytes, in one block.
  static GStringRep *create(int n);
  static GStringRep *empty();
  void destroy() override;

private:
  GStringRep() : size(0) {}
  ~GStringRep() override {}
  friend struct GStringEmpty;
};

class GString {
public:
  GString();
  GString(const char *s);
  // The bytes up to the first NUL or the n-th byte, whichever comes first.
  GString(const char *buf, int n);
  GString(const GString &s) = default;
  GString &operator=(const GString &s) = default;
  GString &operator=(const char *s) { return *this = GString(s); }

  void clear();
  // Replaces the text by printf-style output of at most 4095 characters.
  GString &format(const char *fmt, ...)
#if defined(__GNUC__)
      __attribute__((format(printf, 2, 3)))
#endif
      ;
  // New buffer of n characters holding the old text up to its first NUL; n < 0
  // means the length of that text, which cuts the string at its first NUL.
  char *rebuffer(int n);

  int length() const { return rep->size; }
  operator const char *() const { return rep->data(); }
  const char *c_str() const { return rep->data(); }
  char operator[](int n) const {
    if (n < 0 || n >= rep->size)
      G_THROW_AT("Illegal bound in GString subscript", "..\\include\\GString.h", 331);
    return rep->data()[n];
  }
  bool shares(const GString &s) const { return rep.get() == s.rep.get(); }

  bool operator==(const char *s) const { return std::strcmp(rep->data(), s) == 0; }
  bool operator!=(const char *s) const { return !(*this == s); }
  bool operator==(const GString &s) const { return *this == s.c_str(); }
  bool operator!=(const GString &s) const { return !(*this == s.c_str()); }

private:
  struct AdoptRep {};
  GString(AdoptRep, GStringRep *r) : rep(r) {}
  friend GString operator+(const GString &a, const GString &b);
  GP<GStringRep> rep;
};

GString operator+(const GString &a, const GString &b);
// With a plain text on the left the comparison is still by bytes, not by pointer.
inline bool operator==(const char *a, const GString &b) { return b == a; }
inline bool operator!=(const char *a, const GString &b) { return b != a; }

#endif
