/*
 * Implements byte streams over stdio files, growable memory and a fixed array, on top of generic
 * helpers that need only read(), write() and tell(). The helpers turn partial transfers into full
 * ones and emulate forward seeks by reading. The memory streams keep position between 0 and size
 * when seeking, and their reads return 0 at the end, which read_fully() takes as end of data.
 * Errors are thrown rather than returned.
 */
#include "ByteStream.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>

#include "GException.h"

static const char unit_file[] = "..\\source\\ByteStream.cpp";

// ---- ByteStream

void ByteStream::seek(int offset, int whence) {
  // Without random access the only way forward is to read and discard. From position 1000, offset
  // 1200 with SEEK_CUR gives target 2200, reached by full reads of 512, 512 and 176 bytes.
  int current = tell();
  long base;
  switch (whence) {
  case SEEK_SET: base = 0; break;
  case SEEK_CUR: base = current; break;
  case SEEK_END: G_THROW_AT("Seek mode SEEK_END is not supported by this ByteStream", unit_file, 51);
  default: G_THROW_AT("Illegal argument in ByteStream::seek", unit_file, 52);
  }
  long target = base + offset;
  if (target < current)
    G_THROW_AT("Seeking backwards is not supported by this ByteStream", unit_file, 56);
  char scratch[512];
  long cur = current;
  while (cur < target) {
    long want = target - cur < 512 ? target - cur : 512;
    size_t got = read(scratch, size_t(want));
    cur += long(got);
    // The count of skipped bytes must agree with tell(), or the final position could not be relied
    // on. The zero test after it ends a loop that would otherwise never advance.
    if (tell() != cur)
      G_THROW_AT("Seeking is not supported by this ByteStream (tell returns strange results)",
                 unit_file, 67);
    if (got == 0)
      G_THROW_AT("EOF", unit_file, 69);
  }
}

// Repeats short reads until n bytes have arrived or read() returns 0, so a result below n means
// the data ended early.
size_t ByteStream::read_fully(void *buffer, size_t n) {
  size_t total = 0;
  char *p = static_cast<char *>(buffer);
  while (n > 0) {
    size_t got = read(p, n);
    if (got == 0)
      break;
    total += got;
    p += got;
    n -= got;
  }
  return total;
}

// A write() that accepts nothing would loop forever, so it is thrown as an error; a normal return
// therefore equals the n asked for.
size_t ByteStream::write_fully(const void *buffer, size_t n) {
  size_t total = 0;
  const char *p = static_cast<const char *>(buffer);
  while (n > 0) {
    size_t put = write(p, n);
    if (put == 0)
      G_THROW_AT("Unknown error in ByteStream::write", unit_file, 98);
    total += put;
    p += put;
    n -= put;
  }
  return total;
}

// ---- StdioByteStream

StdioByteStream::StdioByteStream(const char *name, const char *mode) {
  std::FILE *standard = nullptr;
  for (const char *m = mode; *m; m++) {
    switch (*m) {
    case 'r': can_read = true; standard = stdin; break;
    case 'w': can_write = true; standard = stdout; break;
    case 'a': can_write = true; can_seek = false; standard = stdout; break;
    // Clearing standard makes a mode such as "r+" fail for the name "-", since one standard stream
    // cannot serve both directions.
    case '+': can_read = can_write = true; standard = nullptr; break;
    case 'b': break;
    default: G_THROW_AT("Illegal mode in StdioByteStream", unit_file, 224);
    }
  }
  if (std::strcmp(name, "-") != 0) {
    file = std::fopen(name, mode);
    if (!file)
      g_throw_format(unit_file, 234, "Cannot open '%s': %s", name, std::strerror(errno));
  } else {
    must_close = false;
    can_seek = false;
    if (!standard)
      G_THROW_AT("Illegal mode for stdin/stdout file descriptor", unit_file, 243);
    file = standard;
  }
}

StdioByteStream::StdioByteStream(std::FILE *file) : can_write(true), file(file) {}

void StdioByteStream::close() {
  if (must_close && file) {
    // The members are cleared before fclose() so that, if it fails and throws, the destructor does
    // not close the same file again.
    std::FILE *f = file;
    file = nullptr;
    must_close = false;
    can_read = can_write = false;  // later calls fail cleanly instead of using a closed file
    if (std::fclose(f) < 0)
      G_THROW_AT(std::strerror(errno), unit_file, 251);
  }
}

// Destructors are noexcept by default; noexcept(false) lets an error from close() reach the caller
// instead of ending the program.
StdioByteStream::~StdioByteStream() noexcept(false) {
  if (must_close && file) {
    if (std::uncaught_exceptions() > 0)
      std::fclose(file);  // an earlier error is already being reported
    else
      close();
  }
}

size_t StdioByteStream::read(void *buffer, size_t n) {
  if (!can_read)
    G_THROW_AT("StdioByteStream not opened for reading", unit_file, 258);
  size_t got = std::fread(buffer, 1, n, file);
  // fread() returns 0 both at end of file and on failure, and ferror() tells them apart. Bytes
  // read before an error are still returned.
  if (got == 0 && std::ferror(file))
    G_THROW_AT(std::strerror(errno), unit_file, 261);
  pos += (long long)got;
  return got;
}

size_t StdioByteStream::write(const void *buffer, size_t n) {
  if (!can_write)
    G_THROW_AT("StdioByteStream not opened for writing", unit_file, 270);
  size_t put = std::fwrite(buffer, 1, n, file);
  if (put == 0 && std::ferror(file))
    G_THROW_AT(std::strerror(errno), unit_file, 273);
  pos += (long long)put;
  return put;
}

void StdioByteStream::flush() {
  if (file && std::fflush(file) < 0)
    G_THROW_AT(std::strerror(errno), unit_file, 282);
}

int StdioByteStream::tell() {
  // ftell() fails on pipes; pos, the running count kept by read() and write(), then stands in.
  // Positions beyond INT_MAX are reported as INT_MAX.
  long p = file ? std::ftell(file) : -1;
  if (p >= 0)
    pos = p;
  return pos > INT_MAX ? INT_MAX : int(pos);
}

void StdioByteStream::seek(int offset, int whence) {
  // The fallback can only move forward and does so through read(), so on a stream opened just for
  // writing it works only when the target is the current position.
  if (!can_seek || !file) {
    ByteStream::seek(offset, whence);
    return;
  }
  if (std::fseek(file, offset, whence) != 0)
    G_THROW_AT(std::strerror(errno), unit_file, 306);
}

// ---- MemoryByteStream

MemoryByteStream::~MemoryByteStream() {
  for (int i = 0; i < block_count; i++)
    delete[] block_table[i];
  delete[] block_table;
  block_table = nullptr;
  position = size = block_count = 0;
}

int MemoryByteStream::allocated_blocks() const {
  int n = 0;
  for (int i = 0; i < block_count; i++)
    n += block_table[i] != nullptr;
  return n;
}

size_t MemoryByteStream::write(const void *buffer, size_t n) {
  if (n == 0)
    return 0;
  long end = long(position) + long(n);
  // Seeks cannot pass size, so writes leave no gaps and each block below size rounded up to
  // block_size is already allocated. A write ending within that range needs no new memory.
  long rounded = (long(size) + block_size - 1) / block_size * block_size;
  if (end > rounded) {
    if (end > long(block_count) * block_size) {
      // The table grows 16 entries at a time: end = 70000 gives 135535 / 65536 = 2, hence 32
      // entries. Only pointers are copied, so existing blocks stay where they are; new entries are
      // null until a write reaches them.
      int nblocks = int((end + 65535) / 65536 * 16);
      char **table = new char *[nblocks];
      for (int i = 0; i < nblocks; i++)
        table[i] = i < block_count ? block_table[i] : nullptr;
      delete[] block_table;
      block_table = table;
      block_count = nblocks;
    }
    for (long b = position / block_size; b * block_size < end; b++)
      if (!block_table[b])
        block_table[b] = new char[block_size];
  }
  const char *src = static_cast<const char *>(buffer);
  size_t left = n;
  while (left > 0) {
    int offset = position % block_size;
    // Each piece stops at the end of its block, so after the first one the copy continues at
    // offset 0 of the next block.
    size_t piece = size_t(block_size - offset);
    if (piece > left)
      piece = left;
    std::memcpy(block_table[position / block_size] + offset, src, piece);
    src += piece;
    left -= piece;
    position += int(piece);
  }
  if (position > size)
    size = position;
  return n;
}

size_t MemoryByteStream::read(void *buffer, size_t n) {
  long avail = long(size) - long(position);
  size_t count = avail <= 0 ? 0 : (n < size_t(avail) ? n : size_t(avail));
  if (count == 0)
    return 0;
  char *dst = static_cast<char *>(buffer);
  size_t left = count;
  while (left > 0) {
    int offset = position % block_size;
    size_t piece = size_t(block_size - offset);
    if (piece > left)
      piece = left;
    std::memcpy(dst, block_table[position / block_size] + offset, piece);
    dst += piece;
    left -= piece;
    position += int(piece);
  }
  return count;
}

void MemoryByteStream::seek(int offset, int whence) {
  long base;
  switch (whence) {
  case SEEK_SET: base = 0; break;
  case SEEK_CUR: base = position; break;
  case SEEK_END: base = size; break;
  default: G_THROW_AT("Illegal argument in MemoryByteStream::seek()", unit_file, 439);
  }
  long target = base + offset;
  // A target equal to size is allowed, and a write there appends. Anything beyond would let a
  // later write skip blocks that were never allocated.
  if (target < 0 || target > size)
    G_THROW_AT("Seek out of bound in MemoryByteStream", unit_file, 443);
  position = int(target);
}

// ---- StaticByteStream

size_t StaticByteStream::read(void *buffer, size_t n) {
  long avail = long(size) - long(position);
  size_t count = avail <= 0 ? 0 : (n < size_t(avail) ? n : size_t(avail));
  if (count == 0)
    return 0;
  std::memcpy(buffer, data + position, count);
  position += int(count);
  return count;
}

size_t StaticByteStream::write(const void *, size_t) {
  G_THROW_AT("Attempt to write into a StaticByteStream", unit_file, 477);
}

void StaticByteStream::seek(int offset, int whence) {
  long base;
  switch (whence) {
  case SEEK_SET: base = 0; break;
  case SEEK_CUR: base = position; break;
  case SEEK_END: base = size; break;
  default: G_THROW_AT("Illegal argument in StaticByteStream::seek()", unit_file, 496);
  }
  // With size 100, offset -20 and SEEK_END the target is 80; a target of 100 is accepted too, and
  // the next read returns 0.
  long target = base + offset;
  if (target < 0 || target > size)
    G_THROW_AT("Seek out of bound in StaticByteStream", unit_file, 500);
  position = int(target);
}
