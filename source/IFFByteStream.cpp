/*
 * Walks the nested chunks of an IFF stream and serves their bytes. Open chunks form a linked stack
 * headed by ctx: get_chunk pushes one, close_chunk pops it, and read draws from the innermost,
 * stopping at its end. Two positions tie them together: offset is where the underlying stream
 * stands, seekto where the next read should start. A caller closes a plain chunk before asking for
 * the next one, but may ask for children while a composite chunk is open.
 */
#include "IFFByteStream.h"

#include <cstring>

#include "GException.h"

static const char unit_file[] = "..\\source\\IFFByteStream.cpp";

IFFByteStream::IFFByteStream(ByteStream &stream) : stream(&stream) {
  offset = seekto = stream.tell();
}

// Frees chunks still open, innermost first; the wrapped stream is not deleted.
IFFByteStream::~IFFByteStream() noexcept(false) {
  while (ctx) {
    ChunkContext *parent = ctx->parent;
    delete ctx;
    ctx = parent;
  }
}

// Returns 1 for a composite id, 0 for a plain one, -1 for one that is reserved or not printable
// ASCII.
int IFFByteStream::check_id(const char *id) {
  for (int i = 0; i < 4; i++) {
    unsigned char c = static_cast<unsigned char>(id[i]);
    if (c < 32 || c > 126)
      return -1;
  }
  static const char *const composite[] = {"FORM", "LIST", "PROP", "CAT "};
  for (const char *name : composite)
    if (std::memcmp(id, name, 4) == 0)
      return 1;
  // "FOR1".."FOR9" and the like are reserved; "FOR0", "PRO5" are plain ids.
  static const char *const reserved[] = {"FOR", "LIS", "CAT"};
  for (const char *prefix : reserved)
    if (std::memcmp(id, prefix, 3) == 0 && id[3] >= '1' && id[3] <= '9')
      return -1;
  return 0;
}

// Closing a chunk only records where the next read starts; the bytes in
// between are passed here, with the underlying stream's own seek, so that a
// stream that can only move forward (a pipe) is read through once.
void IFFByteStream::skip_to_seekto() {
  if (seekto > offset) {
    stream->seek(seekto, SEEK_SET);
    offset = seekto;
  }
}

int IFFByteStream::get_chunk(GString &chkid) {
  if (ctx && !ctx->composite)
    G_THROW_AT("IFFByteStream not ready for reading chunk", unit_file, 115);
  direction = -1;
  skip_to_seekto();
  // Tested before the padding: at an odd end, the pad byte lies outside this chunk and is left for
  // the parent's next call.
  if (ctx && offset == ctx->end)
    return 0;

  // Chunks start at even positions: data from 12 with length 5 ends at 17, so one byte is passed
  // and the next header is read at 18.
  if (offset & 1) {
    char pad;
    size_t got = stream->read(&pad, 1);
    if (got == 0 && !ctx)
      return 0;
    offset += int(got);
  }

  char id[4];
  for (;;) {
    // Tested again because the pad byte or a skipped marker may have been the last thing in the
    // parent.
    if (ctx && offset == ctx->end)
      return 0;
    if (ctx && (long long)offset + 4 > ctx->end)
      G_THROW_AT("Corrupted IFF file (EndOfChunk while reading chunk ID)", unit_file, 145);
    size_t got = stream->read_fully(id, 4);
    offset += int(got);
    seekto = offset;
    if (got == 0 && !ctx)
      return 0;
    if (got != 4)
      G_THROW_AT("EOF", unit_file, 151);
    // This marker carries no length, so the four bytes after it are tried as the next id.
    if (std::memcmp(id, "ZOKR", 4) != 0)
      break;
  }

  if (ctx && (long long)offset + 4 > ctx->end)
    G_THROW_AT("Corrupted IFF file (EndOfChunk while reading chunk size)", unit_file, 157);
  unsigned char len[4];
  size_t got = stream->read_fully(len, 4);
  offset += int(got);
  seekto = offset;
  if (got != 4)
    G_THROW_AT("EOF", unit_file, 161);
  unsigned long size = (unsigned long)len[0] << 24 | (unsigned long)len[1] << 16 |
                       (unsigned long)len[2] << 8 | (unsigned long)len[3];
  // Positions are 32-bit: a length that cannot be one, or whose end cannot be
  // one, is damage rather than a file we could walk.
  if (size > 0x7fffffffUL)
    G_THROW_AT("Corrupted IFF file (Illegal chunk length)", unit_file, 163);
  if (ctx && (long long)offset + (long long)size > ctx->end)
    G_THROW_AT("Corrupted IFF file (Mangled chunk boundaries)", unit_file, 167);
  if ((long long)offset + (long long)size > 0x7fffffffLL)
    G_THROW_AT("Corrupted IFF file (Illegal chunk length)", unit_file, 163);

  int kind = check_id(id);
  if (kind < 0)
    G_THROW_AT("Corrupted IFF file (Illegal chunk id)", unit_file, 172);

  char secondary[4] = {0, 0, 0, 0};
  if (kind > 0) {
    if (ctx && (long long)offset + 4 > ctx->end)
      G_THROW_AT("Corrupted IFF file (EndOfChunk while reading composite chunk header)",
                 unit_file, 178);
    got = stream->read_fully(secondary, 4);
    offset += int(got);  // seekto stays at the data start
    if (got != 4)
      G_THROW_AT("EOF", unit_file, 182);
    if (check_id(secondary) != 0)
      G_THROW_AT("Corrupted IFF file (Illegal secondary chunk id)", unit_file, 184);
  }

  // Pushed only once every check has passed, so a throw above leaves ctx as it was.
  ChunkContext *nctx = new ChunkContext;
  nctx->parent = ctx;
  nctx->start = seekto;
  // The length counts the secondary id: with seekto 12 and size 20 the end is 32, and children
  // start at 16.
  nctx->end = seekto + int(size);
  std::memcpy(nctx->id, id, 4);
  std::memcpy(nctx->secondary_id, secondary, 4);
  nctx->composite = kind > 0;
  ctx = nctx;

  if (kind > 0)
    chkid = GString(id, 4) + GString(":") + GString(secondary, 4);
  else
    chkid = GString(id, 4);
  return int(size);
}

void IFFByteStream::close_chunk() {
  if (!ctx)
    G_THROW_AT("Cannot close chunk when no chunk is open", unit_file, 298);
  ChunkContext *closed = ctx;
  seekto = closed->end;
  ctx = closed->parent;
  delete closed;
}

size_t IFFByteStream::read(void *buffer, size_t n) {
  if (!ctx || direction != -1)
    G_THROW_AT("IFFByteStream not ready for reading bytes", unit_file, 366);
  skip_to_seekto();
  if (offset > ctx->end)
    G_THROW_AT("IFFByteStream (internal error) offset beyond chunk boundary", unit_file, 374);
  size_t left = size_t(ctx->end - offset);
  if (n > left)
    n = left;
  if (n == 0)
    return 0;
  size_t got = stream->read(buffer, n);
  offset += int(got);
  return got;
}

size_t IFFByteStream::write(const void *, size_t) {
  G_THROW_AT("IFFByteStream not ready for writing bytes", unit_file, 391);
}

// After a close the stream may still lag behind, so the later position is the one reported.
int IFFByteStream::tell() { return seekto > offset ? seekto : offset; }

// Gives -1 when no chunk is open, which keeps that case apart from 0 at a chunk's end.
long IFFByteStream::remaining() {
  if (!ctx)
    return -1;
  long left = long(ctx->end) - tell();
  return left > 0 ? left : 0;
}

void IFFByteStream::flush() { stream->flush(); }
