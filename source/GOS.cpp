#include "GOS.h"

#include <chrono>
#include <new>

#include "GException.h"

#ifdef __linux__
#include <sys/mman.h>
#endif

uint32_t GOS::ticks() {
  // A steady clock, so that the -v timings never go backwards when the wall
  // clock is adjusted; truncation to 32 bits gives the wrap-around.
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  return static_cast<uint32_t>(static_cast<uint64_t>(ms));
}

#if defined(__linux__) && defined(MADV_HUGEPAGE)
// Buffers from a quarter of this size up are mapped on their own, starting
// on a huge page boundary. A small page faults in at about seven times the
// cost per byte of a huge one, and a mapping that ends inside a huge page
// gets none there, so a last part of at least a quarter of a huge page is
// taken whole; a shorter one stays in small pages, so that little more than
// asked is resident.
static const size_t huge_page = size_t(2) << 20;
static const size_t small_page = 4096;

static size_t mapped_size(size_t n) {
  if (n % huge_page >= huge_page / 4)
    return (n + huge_page - 1) & ~(huge_page - 1);
  return (n + small_page - 1) & ~(small_page - 1);
}

static void *map_buffer(size_t n) {
  if (n < huge_page / 4)
    return ::operator new(n);
  const size_t size = mapped_size(n);
  // One huge page more than needed, so that the buffer can start on a huge
  // page boundary; the spare head and tail go back at once.
  const size_t span = size + huge_page;
  void *m = size < n || span < size
                ? MAP_FAILED
                : mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) {
    // Out of memory is reported as for any other allocation.
    if (std::new_handler handler = std::get_new_handler())
      handler();
    throw std::bad_alloc();
  }
  char *start = static_cast<char *>(m);
  char *p = reinterpret_cast<char *>((reinterpret_cast<uintptr_t>(start) + huge_page - 1) &
                                     ~uintptr_t(huge_page - 1));
  if (p > start)
    munmap(start, size_t(p - start));
  if (p + size < start + span)
    munmap(p + size, size_t(start + span - (p + size)));
  madvise(p, size, MADV_HUGEPAGE);  // a hint: without it the buffer still works
  return p;
}

static void unmap_buffer(void *p, size_t n) {
  if (n < huge_page / 4)
    ::operator delete(p);
  else
    munmap(p, mapped_size(n));
}
#else
static void *map_buffer(size_t n) { return ::operator new(n); }

static void unmap_buffer(void *p, size_t) { ::operator delete(p); }
#endif

static thread_local GOS::MemoryLimit *current_limit = nullptr;

GOS::MemoryLimit::MemoryLimit(size_t limit) : limit(limit), outer(current_limit) {
  current_limit = this;
}

GOS::MemoryLimit::~MemoryLimit() { current_limit = outer; }

GOS::MemoryLimit *GOS::MemoryLimit::current() { return current_limit; }

GOS::MemoryLimit::Adopt::Adopt(MemoryLimit *limit) : outer(current_limit) {
  current_limit = limit;
}

GOS::MemoryLimit::Adopt::~Adopt() { current_limit = outer; }

void *GOS::get_buffer(size_t n) {
  MemoryLimit *m = current_limit;
  if (m) {
    // Taken before it is allocated, so that two threads cannot both pass.
    size_t used = m->used.load();
    do {
      if (n > m->limit || used > m->limit - n)
        g_throw_format("..\\source\\GOS.cpp", __LINE__,
                       "Not enough memory allowed for this image (limit %lu MiB)",
                       (unsigned long)(m->limit >> 20));
    } while (!m->used.compare_exchange_weak(used, used + n));
    size_t most = m->most.load();
    while (used + n > most && !m->most.compare_exchange_weak(most, used + n)) {
    }
  }
  try {
    return map_buffer(n);
  } catch (...) {
    if (m)
      m->used -= n;
    throw;
  }
}

void GOS::release_buffer(void *p, size_t n) {
  if (!p)
    return;
  unmap_buffer(p, n);
  // A buffer taken before the limit came into force gives back nothing of it.
  if (MemoryLimit *m = current_limit) {
    size_t used = m->used.load();
    while (!m->used.compare_exchange_weak(used, n < used ? used - n : 0)) {
    }
  }
}
