// Containers: GArray, a growable array with a chosen low bound and tested subscripts.
#ifndef GCONTAINER_H
#define GCONTAINER_H

#include <climits>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "GException.h"

class GContainer;

// A place in a container: the container (null for no element) and an index.
struct ContainerPos {
  const GContainer *cont = nullptr;
  int index = 0;
  int reserved = 0;
  explicit operator bool() const { return cont != nullptr; }
};

class GContainer {
public:
  virtual ~GContainer() {}
  virtual int size() const = 0;
  virtual ContainerPos first_position() const = 0;
  virtual ContainerPos last_position() const = 0;
  virtual void next_position(ContainerPos &pos) const = 0;
  virtual void previous_position(ContainerPos &pos) const = 0;
  virtual void first_position(ContainerPos &pos) const { pos = first_position(); }
  virtual void last_position(ContainerPos &pos) const { pos = last_position(); }
  virtual void *element_at(const ContainerPos &pos, int unused) const { (void)unused; return element_at(pos); }
  virtual void *element_at(const ContainerPos &pos) const = 0;
};

static const char gcontainer_file[] = "..\\include\\GContainer.h";

template <class T> class GArray : public GContainer {
public:
  GArray() {}
  GArray(const GArray &src) {
    resize(src.lobound, src.hibound);
    for (long long i = lobound; i <= hibound; i++)
      data[i - minlo] = src.data[i - src.minlo];
  }
  GArray &operator=(const GArray &src) {
    if (this != &src) {
      GArray tmp(src);
      swap(tmp);
    }
    return *this;
  }
  ~GArray() override { free_all(); }

  int size() const override { return hibound - lobound + 1; }
  int lbound() const { return lobound; }
  int hbound() const { return hibound; }

  T &operator[](int n) {
    if (n < lobound || n > hibound)
      G_THROW_AT("Illegal GArray subscript", gcontainer_file, 907);
    return data[n - minlo];
  }
  const T &operator[](int n) const {
    if (n < lobound || n > hibound)
      G_THROW_AT("Illegal GArray subscript", gcontainer_file, 907);
    return data[n - minlo];
  }

  void resize(int hi) { resize(0, hi); }
  void resize(int lo, int hi);

  using GContainer::first_position;
  using GContainer::last_position;
  ContainerPos first_position() const override {
    ContainerPos p;
    if (size() > 0) { p.cont = this; p.index = lobound; }
    return p;
  }
  ContainerPos last_position() const override {
    ContainerPos p;
    if (size() > 0) { p.cont = this; p.index = hibound; }
    return p;
  }
  void next_position(ContainerPos &pos) const override {
    if (pos.cont != this || ++pos.index > hibound) pos = ContainerPos();
  }
  void previous_position(ContainerPos &pos) const override {
    if (pos.cont != this || --pos.index < lobound) pos = ContainerPos();
  }
  using GContainer::element_at;
  void *element_at(const ContainerPos &pos) const override {
    if (pos.cont != this || pos.index < lobound || pos.index > hibound)
      return nullptr;
    return const_cast<T *>(&data[pos.index - minlo]);
  }

  // Exposed for tests of the growth rule.
  int allocated_lo() const { return minlo; }
  int allocated_hi() const { return maxhi; }

private:
  static long long clamp_step(long long v) { return v < 8 ? 8 : (v > 32768 ? 32768 : v); }
  static T *alloc_zeroed(long long n) {
    // A span no 32-bit index can reach is an allocation that cannot succeed.
    if (n > 0x7fffffffLL || size_t(n) > size_t(-1) / sizeof(T))
      throw GException(GException::outofmemory, "..\\source\\GException.cpp", 164);
    void *p = ::operator new(sizeof(T) * size_t(n));
    std::memset(p, 0, sizeof(T) * size_t(n));
    return static_cast<T *>(p);
  }
  // Plain element types are left as their storage holds them: zero in a fresh
  // block, or whatever the slot last held when it comes back into range.
  static void construct(T *p) {
    if (!std::is_trivially_default_constructible<T>::value)
      new (p) T;
  }
  void destroy_range(int lo, int hi) {
    if (!std::is_trivially_destructible<T>::value)
      for (long long i = lo; i <= hi; i++) data[i - minlo].~T();
  }
  void free_all() {
    if (data) {
      destroy_range(lobound, hibound);
      ::operator delete(data);
      data = nullptr;
    }
  }
  void swap(GArray &o) {
    std::swap(data, o.data); std::swap(minlo, o.minlo); std::swap(maxhi, o.maxhi);
    std::swap(lobound, o.lobound); std::swap(hibound, o.hibound);
  }

  T *data = nullptr;
  int minlo = 0;
  int maxhi = -1;
  int lobound = 0;
  int hibound = -1;
};

template <class T> void GArray<T>::resize(int lo, int hi) {
  long long nsize = (long long)hi - lo + 1;
  if (nsize < 0)
    G_THROW_AT("Invalid low and high bounds in GArray resize", gcontainer_file, 979);
  if (nsize == 0) {
    free_all();
    minlo = lobound = lo;
    maxhi = hibound = hi;
    return;
  }
  if (data && lo >= minlo && hi <= maxhi) {
    // Fits the storage: no element moves.
    // Only the indices that leave or enter the bounds are visited, so that
    // growing an array one element at a time stays linear.
    if (!std::is_trivially_destructible<T>::value && lobound <= hibound) {
      for (long long i = lobound; i <= hibound && i < lo; i++) data[i - minlo].~T();
      for (long long i = hibound; i >= lobound && i > hi; i--) data[i - minlo].~T();
    }
    if (lobound > hibound) {
      for (long long i = lo; i <= hi; i++) construct(&data[i - minlo]);
    } else {
      for (long long i = lo; i <= hi && i < lobound; i++) construct(&data[i - minlo]);
      for (long long i = (hibound + 1 > lo ? hibound + 1 : lo); i <= hi; i++) construct(&data[i - minlo]);
    }
    lobound = lo;
    hibound = hi;
    return;
  }
  // Grow downward first, then upward, by the current span clamped to 8..32768.
  long long nminlo = minlo, nmaxhi = maxhi;
  if (!data || nminlo > nmaxhi)
    nminlo = nmaxhi = lo;
  while (nminlo > lo)
    nminlo -= clamp_step(nmaxhi - nminlo);
  while (nmaxhi < hi)
    nmaxhi += clamp_step(nmaxhi - nminlo);
  if (nminlo < INT_MIN)
    nminlo = INT_MIN;
  if (nmaxhi > INT_MAX)
    nmaxhi = INT_MAX;
  T *ndata = alloc_zeroed(nmaxhi - nminlo + 1);
  for (long long j = lo; j <= hi; j++) {
    if (data && j >= lobound && j <= hibound)
      new (&ndata[j - nminlo]) T(std::move(data[j - minlo]));  // old ones die next
    else
      construct(&ndata[j - nminlo]);
  }
  free_all();
  data = ndata;
  minlo = int(nminlo);
  maxhi = int(nmaxhi);
  lobound = lo;
  hibound = hi;
}

#endif
