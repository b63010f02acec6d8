// Writing IFF files for our encoders and tests: nested chunks with big-endian
// lengths and pad bytes, plus raw bytes for building damaged files on purpose.
#ifndef IFFWRITER_H
#define IFFWRITER_H

#include <cstddef>
#include <cstdint>
#include <vector>

class IFFWriter {
public:
  // With leading_magic the file starts with the word "ZOKR".
  explicit IFFWriter(bool leading_magic = false);

  // Opens a chunk: a simple id such as "INFO", or "FORM:YALO" for a composite
  // (the id, its length placeholder, then the secondary id).
  void open_chunk(const char *id);
  // Appends data to the innermost open chunk (or to the file at top level).
  void write(const void *data, size_t n);
  // Patches the innermost chunk's length and adds the pad byte after odd data.
  void close_chunk();
  // open_chunk, write, close_chunk in one call.
  void put_chunk(const char *id, const std::vector<unsigned char> &data);

  // Bytes exactly as given: "ZOKR" words, bad headers, truncated data.
  void write_raw(const void *data, size_t n);
  void write_raw_be32(uint32_t value);

  const std::vector<unsigned char> &bytes() const { return buf; }
  size_t size() const { return buf.size(); }
  int depth() const { return int(open.size()); }

  // Writes bytes() to a file.
  void save(const char *path) const;

private:
  void put_be32_at(size_t at, uint32_t value);

  std::vector<unsigned char> buf;
  std::vector<size_t> open;  // offset of each open chunk's length field
};

#endif
