// Sequential byte streams: the abstract ByteStream and its file, memory and static members.
#ifndef BYTESTREAM_H
#define BYTESTREAM_H

#include <cstddef>
#include <cstdio>

#include "GOS.h"

class ByteStream {
public:
  // Destruction may report a failed close (see StdioByteStream).
  virtual ~ByteStream() noexcept(false) {}
  // Copies at most n bytes and returns how many; 0 means end of data.
  virtual size_t read(void *buffer, size_t n) = 0;
  // Writes at most n bytes and returns how many; 0 means nothing was written.
  virtual size_t write(const void *buffer, size_t n) = 0;
  virtual int tell() = 0;
  virtual int is_seekable() { return 0; }
  // Forward-only by default: skips by reading.
  virtual void seek(int offset, int whence = SEEK_SET);
  virtual void flush() {}
  // Bytes that read() can still deliver, or -1 when the stream cannot tell.
  virtual long remaining() { return -1; }

  // Returns n unless the data ends first; never an error of its own.
  size_t read_fully(void *buffer, size_t n);
  // Writes all n bytes or fails.
  size_t write_fully(const void *buffer, size_t n);

  // How much image output is gathered before one write. Every write to a
  // file is a system call that also updates the file's times: a 25 MB
  // image in 64 KiB writes spends some 15 ms more in the kernel than in
  // writes of this size.
  static const size_t output_block = size_t(1) << 20;
  // How many rows of row_bytes each go in one such block, for an image of
  // rows rows: at least one, at most the image.
  static size_t output_block_rows(size_t row_bytes, size_t rows) {
    const size_t n = row_bytes >= output_block ? 1 : output_block / row_bytes;
    return n < rows ? n : rows > 0 ? rows : 1;
  }
};

class StdioByteStream : public ByteStream {
public:
  // "-" names standard input or output, chosen by the mode.
  StdioByteStream(const char *name, const char *mode);
  // A file already open for writing, closed by this stream.
  explicit StdioByteStream(std::FILE *file);
  ~StdioByteStream() noexcept(false) override;
  size_t read(void *buffer, size_t n) override;
  size_t write(const void *buffer, size_t n) override;
  int tell() override;
  int is_seekable() override { return can_seek; }
  void seek(int offset, int whence = SEEK_SET) override;
  void flush() override;
  // Closes an owned file now and reports a failure; destruction then does nothing.
  void close();

private:
  bool can_read = false;
  bool can_write = false;
  bool can_seek = true;
  bool must_close = true;
  std::FILE *file = nullptr;
  // Output past 2 GiB is legal (a large page as PPM): counted in 64 bits,
  // told as far as an int goes.
  long long pos = 0;
};

class MemoryByteStream : public ByteStream {
public:
  MemoryByteStream() {}
  ~MemoryByteStream() override;
  MemoryByteStream(const MemoryByteStream &) = delete;
  MemoryByteStream &operator=(const MemoryByteStream &) = delete;
  size_t read(void *buffer, size_t n) override;
  size_t write(const void *buffer, size_t n) override;
  int tell() override { return position; }
  int is_seekable() override { return 1; }
  void seek(int offset, int whence = SEEK_SET) override;
  long remaining() override { return long(size) - position; }

  int get_size() const { return size; }
  int get_block_count() const { return block_count; }
  int allocated_blocks() const;

private:
  static const int block_size = 4096;
  int position = 0;
  int size = 0;
  int block_count = 0;
  char **block_table = nullptr;
};

class StaticByteStream : public ByteStream {
public:
  StaticByteStream(const void *data, int size) : data(static_cast<const char *>(data)), size(size) {}
  size_t read(void *buffer, size_t n) override;
  size_t write(const void *buffer, size_t n) override;
  int tell() override { return position; }
  int is_seekable() override { return 1; }
  void seek(int offset, int whence = SEEK_SET) override;
  long remaining() override { return long(size) - position; }

private:
  const char *data;
  int size;
  int position = 0;
};

#endif
