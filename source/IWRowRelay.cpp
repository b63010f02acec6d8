/*
 * Hands out the rows of a map one by one, walked either in the caller's thread or ahead of it by a
 * worker that fills a ring. The counters produced and consumed only grow, and their difference is
 * the number of ring rows in use.
 */
#include "IWRowRelay.h"

#include "GOS.h"

#include <cstring>
#include <system_error>

IWRowRelay::IWRowRelay(const IWMap &map, int fast, bool threaded, bool halved)
    : map(map), fast(fast), halved(halved),
      width(size_t(halved ? (map.get_width() + 1) / 2 : map.get_width())),
      height(halved ? (map.get_height() + 1) / 2 : map.get_height()) {
  if (threaded) {
    ring.resize(width * ring_rows);
    try {
      // The walk's buffers count against the limit of the rendering.
      worker = std::thread([this, limit = GOS::MemoryLimit::current()] {
        GOS::MemoryLimit::Adopt adopt(limit);
        produce();
      });
      return;
    } catch (const std::system_error &) {
      // No thread: the rows are walked here after all.
    }
  }
  local.reset(new IWMap::Rows(map, fast, work, halved));
}

IWRowRelay::~IWRowRelay() {
  if (worker.joinable()) {
    stop.store(true);
    {
      // Taking the lock once keeps the notify from falling between the worker's check of stop and
      // its sleep, which would leave join waiting forever.
      std::lock_guard<std::mutex> lock(mutex);
    }
    can_write.notify_one();
    worker.join();
  }
}

// The row returned stays valid until the next call, which releases it. With a worker, call this at
// most height times: a further call would wait for a row that never comes.
const int16_t *IWRowRelay::next() {
  if (local)
    return local->next();
  long c = consumed.load(std::memory_order_relaxed);
  if (holding) {
    consumed.store(++c);
    // A waiting worker is woken only once the ring is half empty, so it writes many rows per
    // wake-up.
    if (writer_waits.load() && produced.load() - c <= ring_rows / 2) {
      std::lock_guard<std::mutex> lock(mutex);
      can_write.notify_one();
    }
  }
  const auto ready = [&] { return failed.load() || produced.load() > c; };
  if (!ready()) {
    std::unique_lock<std::mutex> lock(mutex);
    reader_waits.store(true);
    can_read.wait(lock, ready);
    reader_waits.store(false);
  }
  if (failed.load())
    std::rethrow_exception(failure);
  holding = true;
  return ring.data() + size_t(c % ring_rows) * width;
}

void IWRowRelay::produce() {
  try {
    IWMap::Rows rows(map, fast, work, halved);
    for (long p = 0; p < height; p++) {
      const auto room = [&] { return stop.load() || p - consumed.load() <= ring_rows / 2; };
      if (p - consumed.load() >= ring_rows) {
        std::unique_lock<std::mutex> lock(mutex);
        writer_waits.store(true);
        can_write.wait(lock, room);
        writer_waits.store(false);
      }
      if (stop.load())
        return;
      std::memcpy(ring.data() + size_t(p % ring_rows) * width, rows.next(), width * sizeof(int16_t));
      produced.store(p + 1);
      // Counter first, flag second: a reader going to sleep sets its flag before checking the
      // counter, so one side notices the other.
      if (reader_waits.load()) {
        std::lock_guard<std::mutex> lock(mutex);
        can_read.notify_one();
      }
    }
  } catch (...) {
    // Stored before failed is set, so a reader that sees failed can rethrow it.
    failure = std::current_exception();
    failed.store(true);
    std::lock_guard<std::mutex> lock(mutex);
    can_read.notify_one();
  }
}
