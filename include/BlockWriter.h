// BlockWriter: image output written a block at a time, on a thread of its own.
#ifndef BLOCKWRITER_H
#define BLOCKWRITER_H

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>

#include "ByteStream.h"
#include "GOS.h"

// Writes blocks of bytes to a stream on a thread of its own, so that making
// one block and writing the one before it overlap: the caller fills
// block(), hands it over with put(), and is given the other block to fill.
// Unthreaded (or without a thread to be had), put() writes at once. A failed
// write is raised by the next put() or by finish(); destruction waits for a
// write under way and drops what has not been handed over. Everything is
// allocated at construction, so that the stream can be opened after it.
// Threaded, the two blocks are the halves of one buffer, so that they share
// the huge page that one block alone would be given.
class BlockWriter {
public:
  BlockWriter(size_t block_size, bool threaded);
  ~BlockWriter();
  BlockWriter(const BlockWriter &) = delete;
  BlockWriter &operator=(const BlockWriter &) = delete;

  // Where put() writes, given before the first put().
  void start(ByteStream &stream) { out = &stream; }
  unsigned char *block() const { return store.data() + (current ? size : 0); }
  size_t block_size() const { return size; }
  // Writes the first n bytes of block(), which then changes.
  void put(size_t n);
  // Waits for every write handed over.
  void finish();

private:
  ByteStream *out = nullptr;
  const size_t size;
  GOS::Buffer store;
  int current = 0;
  std::mutex mutex;
  std::condition_variable changed;
  const unsigned char *pending = nullptr;  // the block being written
  size_t pending_bytes = 0;
  bool stop = false;
  std::exception_ptr failure;
  std::thread worker;

  void wait_idle(std::unique_lock<std::mutex> &lock);
  void run();
};

#endif
