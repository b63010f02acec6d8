// GOS: the few operating-system services the converter needs.
#ifndef GOS_H
#define GOS_H

#include <atomic>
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

  // While one is in force, the buffers that get_buffer gives this thread
  // may hold at most limit bytes at once: asking for more fails before
  // anything is allocated, with the limit in the message. Limits nest; the
  // innermost one counts.
  class MemoryLimit {
  public:
    explicit MemoryLimit(size_t limit);
    ~MemoryLimit();
    MemoryLimit(const MemoryLimit &) = delete;
    MemoryLimit &operator=(const MemoryLimit &) = delete;
    // The most this limit's buffers held at once.
    size_t peak() const { return most.load(); }
    // The limit in force on this thread, or null.
    static MemoryLimit *current();

    // Puts a limit in force on another thread as well, for as long as the
    // Adopt lives there: the work of one rendering shares one limit.
    class Adopt {
    public:
      explicit Adopt(MemoryLimit *limit);
      ~Adopt();
      Adopt(const Adopt &) = delete;
      Adopt &operator=(const Adopt &) = delete;

    private:
      MemoryLimit *outer;
    };

  private:
    friend class GOS;
    const size_t limit;
    std::atomic<size_t> used{0}, most{0};
    MemoryLimit *outer;
  };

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
