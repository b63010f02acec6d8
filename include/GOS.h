// GOS: the few operating-system services the converter needs.
#ifndef GOS_H
#define GOS_H

#include <cstddef>
#include <cstdint>

class GOS {
public:
  // Milliseconds from a fixed origin, wrapping at 2^32. Only the difference of
  // two readings means anything, taken in unsigned 32-bit arithmetic.
  static uint32_t ticks();

  // n bytes of working memory for a large buffer, not cleared. Where the
  // system offers it, the memory is backed by huge pages: a buffer of many
  // megabytes then faults in a few times instead of once per 4 KiB page.
  // Fails as operator new does. Given back with release_buffer(p, n).
  static void *get_buffer(size_t n);
  static void release_buffer(void *p, size_t n);

  // Whether work on this many samples is worth threads of their own: only
  // on a large image, with more than one processor, and while the system's
  // load leaves processors idle.
  static bool use_threads(size_t samples);

  // A get_buffer buffer of bytes that gives itself back.
  class Buffer {
  public:
    explicit Buffer(size_t n) : bytes(static_cast<unsigned char *>(get_buffer(n))), n(n) {}
    ~Buffer() { release_buffer(bytes, n); }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    unsigned char *data() const { return bytes; }
    size_t size() const { return n; }

  private:
    unsigned char *const bytes;
    const size_t n;
  };
};

#endif
