/*
 * Builds an IFF byte image in memory and writes it to disk on request. Opening a chunk reserves
 * four length bytes and pushes their offset on a stack; closing pops the offset and patches in the
 * number of bytes appended since, so the last chunk opened is the first one closed. A chunk still
 * open when the buffer is saved keeps its zero length.
 */
#include "IFFWriter.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "GException.h"

static const char unit_file[] = "..\\tools\\IFFWriter.cpp";

IFFWriter::IFFWriter(bool leading_magic) {
  if (leading_magic)
    write_raw("ZOKR", 4);
}

void IFFWriter::open_chunk(const char *id) {
  size_t n = std::strlen(id);
  bool composite = n == 9 && id[4] == ':';
  if (n != 4 && !composite)
    G_THROW_AT("IFFWriter: a chunk id is four characters, or id:secondary", unit_file, __LINE__);
  write_raw(id, 4);
  // For a composite the secondary id follows the length field, so its four bytes count in the
  // length.
  open.push_back(buf.size());
  write_raw_be32(0);
  if (composite)
    write_raw(id + 5, 4);
}

void IFFWriter::write(const void *data, size_t n) { write_raw(data, n); }

void IFFWriter::close_chunk() {
  if (open.empty())
    G_THROW_AT("IFFWriter: no chunk is open", unit_file, __LINE__);
  size_t at = open.back();
  open.pop_back();
  // With the leading magic, "INFO" and 5 data bytes, the field is at 8 and the buffer ends at 17:
  // 17 - 12 = 5, and the pad then makes 18.
  size_t length = buf.size() - (at + 4);
  if (length > 0xffffffffu)
    G_THROW_AT("IFFWriter: chunk too long", unit_file, __LINE__);
  put_be32_at(at, uint32_t(length));
  // The pad keeps the next chunk at an even offset; the enclosing chunk counts it.
  if (length & 1)
    buf.push_back(0);
}

void IFFWriter::put_chunk(const char *id, const std::vector<unsigned char> &data) {
  open_chunk(id);
  write(data.data(), data.size());
  close_chunk();
}

void IFFWriter::write_raw(const void *data, size_t n) {
  if (n == 0)
    return;
  size_t at = buf.size();
  buf.resize(at + n);
  std::memcpy(buf.data() + at, data, n);
}

void IFFWriter::write_raw_be32(uint32_t value) {
  unsigned char b[4] = {(unsigned char)(value >> 24), (unsigned char)(value >> 16),
                        (unsigned char)(value >> 8), (unsigned char)value};
  write_raw(b, 4);
}

void IFFWriter::put_be32_at(size_t at, uint32_t value) {
  buf[at] = (unsigned char)(value >> 24);
  buf[at + 1] = (unsigned char)(value >> 16);
  buf[at + 2] = (unsigned char)(value >> 8);
  buf[at + 3] = (unsigned char)value;
}

void IFFWriter::save(const char *path) const {
  std::FILE *f = std::fopen(path, "wb");
  if (!f)
    g_throw_format(unit_file, __LINE__, "Cannot open '%s': %s", path, std::strerror(errno));
  size_t put = buf.empty() ? 0 : std::fwrite(buf.data(), 1, buf.size(), f);
  bool failed = put != buf.size();
  // Buffered bytes may reach the disk only here, so a failed close also means a failed write.
  if (std::fclose(f) != 0)
    failed = true;
  if (failed)
    G_THROW_AT("IFFWriter: cannot write the file", unit_file, __LINE__);
}
