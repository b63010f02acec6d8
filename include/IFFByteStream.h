// Reading IFF files: a tree of chunks (id, big-endian length, data), walked on any ByteStream.
#ifndef IFFBYTESTREAM_H
#define IFFBYTESTREAM_H

#include "ByteStream.h"
#include "GString.h"

class IFFByteStream : public ByteStream {
public:
  // Walks the chunks of stream from its current position; the stream is not owned.
  explicit IFFByteStream(ByteStream &stream);
  ~IFFByteStream() noexcept(false) override;
  IFFByteStream(const IFFByteStream &) = delete;
  IFFByteStream &operator=(const IFFByteStream &) = delete;

  // Opens the next chunk of the innermost open composite chunk (or of the file)
  // and returns its length; 0 when there is none. Composite ids read "FORM:YALO".
  int get_chunk(GString &chkid);
  // Closes the innermost open chunk; its unread bytes are skipped lazily.
  void close_chunk();

  // Reads the open chunk's data; 0 at its end.
  size_t read(void *buffer, size_t n) override;
  size_t write(const void *buffer, size_t n) override;
  int tell() override;
  // What is left of the open chunk's data; -1 at top level.
  long remaining() override;
  void flush() override;

  // -1 illegal, 1 composite ("FORM", "LIST", "PROP", "CAT "), 0 simple.
  static int check_id(const char *id);

private:
  struct ChunkContext {
    ChunkContext *parent;
    int start;
    int end;
    char id[4];
    char secondary_id[4];
    bool composite;
  };
  void skip_to_seekto();

  ChunkContext *ctx = nullptr;
  ByteStream *stream;
  int offset;
  int seekto;
  int direction = 0;
};

#endif
