// Reference-counted objects (GPEnabled) and the smart pointer that holds them (GP).
#ifndef GSMARTPOINTER_H
#define GSMARTPOINTER_H

class GPEnabled {
public:
  GPEnabled() : count(0) {}
  GPEnabled(const GPEnabled &) : count(0) {}
  GPEnabled &operator=(const GPEnabled &) { return *this; }
  // Checks that nobody still holds the object; the check may throw, but stays
  // silent while another error is already on its way up.
  virtual ~GPEnabled() noexcept(false);
  virtual void destroy();

  void ref() { count += 1; }
  void unref() {
    if (--count == 0)
      destroy();
  }
  int get_count() const { return count; }

private:
  int count;
};

template <class T> class GP {
public:
  GP() : ptr(nullptr) {}
  GP(T *p) : ptr(p) {
    if (ptr)
      ptr->ref();
  }
  GP(const GP &gp) : ptr(gp.ptr) {
    if (ptr)
      ptr->ref();
  }
  // Takes the object over; the count does not change.
  GP(GP &&gp) noexcept : ptr(gp.ptr) { gp.ptr = nullptr; }
  ~GP() noexcept(false) { release(); }

  // The new object is referenced before the old one is let go, so that
  // assigning a GP the object it already holds is safe.
  GP &operator=(T *p) {
    if (p)
      p->ref();
    T *old = ptr;
    ptr = p;
    if (old)
      old->unref();
    return *this;
  }
  GP &operator=(const GP &gp) { return *this = gp.ptr; }

  // The holder reads null by the time the object is destroyed.
  void release() {
    T *old = ptr;
    ptr = nullptr;
    if (old)
      old->unref();
  }

  T *get() const { return ptr; }
  operator T *() const { return ptr; }
  T *operator->() const { return ptr; }
  T &operator*() const { return *ptr; }
  bool operator!() const { return ptr == nullptr; }

private:
  T *ptr;
};

#endif
