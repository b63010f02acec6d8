// A relay of the rows of one IW44 plane: walked on a thread of its own and
// handed over through a ring of copies, so that the planes of an image are
// reconstructed side by side on several processors.
#ifndef IWROWRELAY_H
#define IWROWRELAY_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "IWMap.h"

// The rows of a plane as IWMap::Rows gives them, from the top down.
// Unthreaded, or without a thread to be had, the rows are walked on the
// caller's thread instead. Whatever fails on the thread (before its first
// row, since the walk allocates up front) is raised in the caller by next().
class IWRowRelay {
public:
  // Halved, the rows of the plane reduced by 2 (see IWMap::Rows).
  IWRowRelay(const IWMap &map, int fast, bool threaded, bool halved = false);
  ~IWRowRelay();
  IWRowRelay(const IWRowRelay &) = delete;
  IWRowRelay &operator=(const IWRowRelay &) = delete;

  // The next row down; it stays valid until the next call.
  const int16_t *next();

private:
  // A full ring waits until half of it is free again, so that the threads
  // meet once every few rows rather than at every row.
  static const int ring_rows = 32;
  const IWMap &map;
  const int fast;
  const bool halved;
  const size_t width;
  const int height;
  IWMap::Work work;
  std::unique_ptr<IWMap::Rows> local;
  std::vector<int16_t> ring;
  // Rows made and rows given back; the ring holds rows consumed..produced-1.
  std::atomic<long> produced{0}, consumed{0};
  std::atomic<bool> stop{false}, failed{false}, reader_waits{false}, writer_waits{false};
  bool holding = false;
  std::exception_ptr failure;
  std::mutex mutex;
  std::condition_variable can_read, can_write;
  std::thread worker;

  void produce();
};

#endif
