/*
 * Hands filled blocks to a stream, on a second thread when one can be started. With a worker the
 * store has room for two blocks: put() waits until the previous block is written, passes the next
 * through pending, then flips current. An error caught on the worker is kept in failure and
 * rethrown by the next put() or finish(), so finish() must be called to learn about the last
 * block.
 */
#include "BlockWriter.h"

#include <system_error>

BlockWriter::BlockWriter(size_t block_size, bool threaded)
    : size(block_size), store(threaded ? 2 * block_size : block_size) {
  if (!threaded)
    return;
  try {
    worker = std::thread([this] { run(); });
  } catch (const std::system_error &) {
    // No thread: put() writes at once.
  }
}

BlockWriter::~BlockWriter() {
  if (!worker.joinable())
    return;
  {
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
  }
  changed.notify_all();
  worker.join();
}

void BlockWriter::wait_idle(std::unique_lock<std::mutex> &lock) {
  changed.wait(lock, [this] { return !pending; });
  if (failure) {
    std::exception_ptr e = failure;
    failure = nullptr;
    std::rethrow_exception(e);
  }
}

void BlockWriter::put(size_t n) {
  if (!worker.joinable()) {
    out->write_fully(block(), n);
    return;
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    wait_idle(lock);
    pending = block();
    pending_bytes = n;
  }
  changed.notify_all();
  current ^= 1;
}

void BlockWriter::finish() {
  if (!worker.joinable())
    return;
  std::unique_lock<std::mutex> lock(mutex);
  wait_idle(lock);
}

void BlockWriter::run() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    changed.wait(lock, [this] { return stop || pending; });
    // A block still pending at stop is written first; the worker leaves only when nothing waits.
    if (!pending)
      return;
    const unsigned char *const bytes = pending;
    const size_t n = pending_bytes;
    lock.unlock();
    std::exception_ptr error;
    try {
      out->write_fully(bytes, n);
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    failure = error;
    pending = nullptr;
    changed.notify_all();
  }
}
