/*
 * Exercises the byte streams and BlockWriter on small inputs, checking the bytes, positions and
 * errors that come back. ScriptedStream overrides just read, write and tell, so seek(),
 * read_fully() and write_fully() on it run the ByteStream base code, and its lists of requests
 * show how that code split the work. The memory, static and stdio streams are tested on real data,
 * with temporary files, a pipe on standard input and a redirected standard output. Error checks
 * compare the line of the throw too, so moving a throw in the stream source means changing numbers
 * here.
 */
#include "BlockWriter.h"
#include "ByteStream.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "ExpectError.h"
#include "GException.h"
#include "StdinPipe.h"

namespace {

// Must equal the file name carried by the exception, separators included, because expect_thrown
// compares the two as strings.
const char unit[] = "..\\source\\ByteStream.cpp";

// The callable must throw a GException: returning normally is recorded as a failure, and an
// exception of another type is not caught here.
template <class F> void expect_error(F f, const std::string &message, int line) {
  expect_thrown(f, unit, message, line);
}

// The process id keeps runs going on at the same time apart; within one run the tests must pick
// different names, since they create and unlink these files.
std::string temp_path(const char *name) {
  return testing::TempDir() + "yalo_bs_" + std::to_string(getpid()) + "_" + name;
}

// Serves `size` bytes (byte i is i mod 251), at most `max_read` per call, and
// records every read request; tell() can be made to lie.
class ScriptedStream : public ByteStream {
public:
  explicit ScriptedStream(int size, size_t max_read = 1 << 20) : size(size), max_read(max_read) {}
  size_t read(void *buffer, size_t n) override {
    requests.push_back(n);
    size_t left = size_t(size - pos);
    size_t count = n < left ? n : left;
    if (count > max_read)
      count = max_read;
    for (size_t i = 0; i < count; i++)
      static_cast<unsigned char *>(buffer)[i] = (unsigned char)((pos + int(i)) % 251);
    pos += int(count);
    return count;
  }
  // Takes the smallest of the request, the remaining budget and max_read, and drops the bytes. The
  // request is recorded before the budget is looked at, so a refused call is listed too. With the
  // default budget of 0 the first write already returns 0.
  size_t write(const void *, size_t n) override {
    writes.push_back(n);
    if (write_budget <= 0)
      return 0;
    size_t put = n < size_t(write_budget) ? n : size_t(write_budget);
    if (put > max_read)
      put = max_read;
    write_budget -= int(put);
    return put;
  }
  int tell() override { return tell_frozen ? 0 : pos; }

  int size;
  size_t max_read;
  int pos = 0;
  int write_budget = 0;
  bool tell_frozen = false;
  std::vector<size_t> requests;
  std::vector<size_t> writes;
};

TEST(ByteStreamDefaultSeek, SkipsForwardInPiecesOf512) {
  ScriptedStream s(5000);
  s.seek(2 * 512 + 276, SEEK_SET);
  EXPECT_EQ(s.requests, (std::vector<size_t>{512, 512, 276}));
  EXPECT_EQ(s.tell(), 1300);
  s.requests.clear();
  s.seek(0, SEEK_CUR);  // to the current position: nothing is read
  s.seek(1300, SEEK_SET);
  EXPECT_TRUE(s.requests.empty());
  s.seek(10, SEEK_CUR);
  EXPECT_EQ(s.requests, (std::vector<size_t>{10}));
  unsigned char b;
  ASSERT_EQ(s.read(&b, 1), 1u);
  EXPECT_EQ(b, 1310 % 251);
}

TEST(ByteStreamDefaultSeek, ShortReadsStillReachTheTarget) {
  ScriptedStream s(5000, 100);
  // The distance left is worked out again after a short read: the requests are 512, 512, 500, 400,
  // 300, 200 and 100, with 100 bytes served for each. Counting requested sizes instead would stop
  // after two reads, at 200.
  s.seek(700, SEEK_SET);
  EXPECT_EQ(s.tell(), 700);
  EXPECT_EQ(s.requests.size(), 7u);
  EXPECT_EQ(s.requests[0], 512u);
  EXPECT_EQ(s.requests[6], 100u);
}

TEST(ByteStreamDefaultSeek, Errors) {
  {
    ScriptedStream s(1000);
    // Reads of 512 and 488 bytes use up the stream; the next one returns 0 with 200 still to go,
    // and that is the EOF.
    expect_error([&] { s.seek(1200, SEEK_SET); }, "EOF", 69);
    EXPECT_EQ(s.tell(), 1000);  // the rest was consumed first
  }
  {
    ScriptedStream s(1000);
    s.seek(100, SEEK_SET);
    expect_error([&] { s.seek(99, SEEK_SET); }, "Seeking backwards is not supported by this ByteStream", 56);
    expect_error([&] { s.seek(-1, SEEK_CUR); }, "Seeking backwards is not supported by this ByteStream", 56);
    expect_error([&] { s.seek(0, SEEK_END); }, "Seek mode SEEK_END is not supported by this ByteStream", 51);
    expect_error([&] { s.seek(0, 3); }, "Illegal argument in ByteStream::seek", 52);
    EXPECT_EQ(s.tell(), 100);
  }
  {
    ScriptedStream s(1000);
    // The bytes are read but tell() still says 0, so a seek that relied on it would never seem to
    // get nearer to its target.
    s.tell_frozen = true;
    expect_error([&] { s.seek(10, SEEK_SET); },
                 "Seeking is not supported by this ByteStream (tell returns strange results)", 67);
  }
}

TEST(ByteStreamHelpers, ReadFullyCollectsShortReads) {
  ScriptedStream s(10, 3);
  unsigned char buf[20] = {};
  EXPECT_EQ(s.read_fully(buf, 4), 4u);
  EXPECT_EQ(buf[3], 3);
  EXPECT_EQ(s.read_fully(buf, 20), 6u);  // fewer left than asked
  EXPECT_EQ(buf[5], 9);
  EXPECT_EQ(s.read_fully(buf, 20), 0u);  // none left
  s.requests.clear();
  EXPECT_EQ(s.read_fully(buf, 0), 0u);
  EXPECT_TRUE(s.requests.empty());
}

TEST(ByteStreamHelpers, WriteFullyLoopsOrFails) {
  ScriptedStream s(0, 3);
  s.write_budget = 100;
  EXPECT_EQ(s.write_fully("abcdefgh", 8), 8u);
  // The stream takes 3, 3 and 2 bytes, so what is asked for shrinks from 8 to 5 to 2.
  EXPECT_EQ(s.writes, (std::vector<size_t>{8, 5, 2}));
  s.writes.clear();
  EXPECT_EQ(s.write_fully("x", 0), 0u);
  EXPECT_TRUE(s.writes.empty());
  // Two bytes go out, then write() returns 0; that has to count as a failure, or the loop would
  // never end.
  s.write_budget = 2;
  expect_error([&] { s.write_fully("abcdefgh", 8); }, "Unknown error in ByteStream::write", 98);
}

// Since 7 is odd, the bytes run through 256 different values before they repeat, and another seed
// shifts the sequence, so swapped blocks show up in a comparison.
std::vector<unsigned char> pattern(size_t n, int seed) {
  std::vector<unsigned char> v(n);
  for (size_t i = 0; i < n; i++)
    v[i] = (unsigned char)(i * 7 + seed);
  return v;
}

// Blocks handed over in turn arrive whole and in order, written on a thread
// or at once; a failed write comes back from a later put() or finish(), and
// a writer given up after a failure stops without waiting for more.
TEST(BlockWriter, WritesBlocksInOrderOrReportsTheFailure) {
  const size_t sizes[] = {5000, 1, 8192, 0, 777, 8192, 3};
  for (bool threaded : {false, true}) {
    SCOPED_TRACE(threaded ? "threaded" : "unthreaded");
    MemoryByteStream m;
    std::vector<unsigned char> expected;
    {
      // The stream is looked at only after finish() and the end of this scope, when no writer
      // thread can still be using it.
      BlockWriter w(8192, threaded);
      w.start(m);
      EXPECT_EQ(w.block_size(), 8192u);
      int seed = 0;
      for (size_t n : sizes) {
        std::vector<unsigned char> part = pattern(n, seed++);
        std::copy(part.begin(), part.end(), w.block());
        expected.insert(expected.end(), part.begin(), part.end());
        w.put(n);
      }
      w.finish();
    }
    ASSERT_EQ(m.get_size(), int(expected.size()));
    std::vector<unsigned char> all(expected.size());
    m.seek(0, SEEK_SET);
    EXPECT_EQ(m.read_fully(all.data(), all.size()), all.size());
    EXPECT_EQ(all, expected);

    ScriptedStream failing(0);
    // A budget of 1000 takes the first block of 600 and 400 bytes of the second, then write()
    // returns 0. With a thread the error may surface in a later put() or in finish(), so the whole
    // sequence sits in one lambda.
    failing.write_budget = 1000;
    {
      BlockWriter w(600, threaded);
      w.start(failing);
      expect_error(
          [&] {
            for (int i = 0; i < 4; i++)
              w.put(600);
            w.finish();
          },
          "Unknown error in ByteStream::write", 98);
    }
    // The budget is 0, so the first block already fails. Without a call to finish(), the
    // destructor alone has to end the writer. Whether the second put() throws depends on how far a
    // thread has got, so both outcomes are accepted.
    ScriptedStream given_up(0);
    {
      BlockWriter w(600, threaded);
      w.start(given_up);
      try {
        w.put(600);
        w.put(600);
      } catch (const GException &) {
      }
    }
  }
}

TEST(MemoryByteStream, BlocksAndTableGrowAsWritten) {
  MemoryByteStream m;
  EXPECT_EQ(m.get_block_count(), 0);
  std::vector<unsigned char> a = pattern(4097, 1), b = pattern(65536 - 4097, 2);
  EXPECT_EQ(m.write(a.data(), a.size()), 4097u);
  EXPECT_EQ(m.get_size(), 4097);
  EXPECT_EQ(m.allocated_blocks(), 2);
  EXPECT_EQ(m.get_block_count(), 16);
  EXPECT_EQ(m.write(b.data(), b.size()), b.size());  // ends exactly at 65536
  EXPECT_EQ(m.get_block_count(), 16);
  EXPECT_EQ(m.allocated_blocks(), 16);
  // Blocks hold 4096 bytes and the table grows in steps of 16 entries. This byte needs a
  // seventeenth block, so the table goes to 32 while just one block is added.
  EXPECT_EQ(m.write("z", 1), 1u);
  EXPECT_EQ(m.get_block_count(), 32);
  EXPECT_EQ(m.allocated_blocks(), 17);
  EXPECT_EQ(m.get_size(), 65537);
  EXPECT_EQ(m.write("", 0), 0u);

  // Read back in pieces that straddle the block edges.
  m.seek(0, SEEK_SET);
  std::vector<unsigned char> all(70000);
  size_t got = 0;
  while (size_t n = m.read(all.data() + got, 1000))
    got += n;
  ASSERT_EQ(got, 65537u);
  EXPECT_TRUE(std::equal(a.begin(), a.end(), all.begin()));
  EXPECT_TRUE(std::equal(b.begin(), b.end(), all.begin() + 4097));
  EXPECT_EQ(all[65536], 'z');
}

TEST(MemoryByteStream, OneLargeWriteSizesTheTable) {
  MemoryByteStream m;
  std::vector<unsigned char> a = pattern(200000, 3);
  m.write(a.data(), a.size());
  // 200000 / 4096 is 48.8, so 49 blocks are needed, and the next multiple of 16 is 64; one write
  // may grow the table by several steps.
  EXPECT_EQ(m.get_block_count(), 64);
  EXPECT_EQ(m.allocated_blocks(), 49);
}

TEST(MemoryByteStream, OverwritesAndSeeks) {
  MemoryByteStream m;
  m.write("hello world", 11);
  m.seek(6, SEEK_SET);
  m.write("WORLD", 5);
  EXPECT_EQ(m.get_size(), 11);
  m.seek(0, SEEK_END);
  EXPECT_EQ(m.tell(), 11);
  char c;
  EXPECT_EQ(m.read(&c, 1), 0u);
  m.seek(-11, SEEK_CUR);
  char buf[16] = {};
  EXPECT_EQ(m.read(buf, 16), 11u);
  EXPECT_STREQ(buf, "hello WORLD");
  m.seek(3, SEEK_SET);
  // Position 11, the end, can be reached, but 12 is refused: a seek does not lengthen the stream.
  expect_error([&] { m.seek(1, SEEK_END); }, "Seek out of bound in MemoryByteStream", 443);
  expect_error([&] { m.seek(-1, SEEK_SET); }, "Seek out of bound in MemoryByteStream", 443);
  expect_error([&] { m.seek(0, 7); }, "Illegal argument in MemoryByteStream::seek()", 439);
  EXPECT_EQ(m.tell(), 3);  // failed seeks leave the position
  EXPECT_EQ(m.is_seekable(), 1);
}

TEST(StaticByteStream, ReadsTheCallersBuffer) {
  const char data[] = "abcde";
  StaticByteStream s(data, 5);
  char buf[8] = {};
  EXPECT_EQ(s.read(buf, 3), 3u);
  EXPECT_EQ(s.read(buf, 8), 2u);
  EXPECT_EQ(buf[1], 'e');
  EXPECT_EQ(s.read(buf, 8), 0u);
  s.seek(-5, SEEK_END);
  EXPECT_EQ(s.tell(), 0);
  s.seek(2, SEEK_CUR);
  expect_error([&] { s.write("x", 1); }, "Attempt to write into a StaticByteStream", 477);
  expect_error([&] { s.seek(6, SEEK_SET); }, "Seek out of bound in StaticByteStream", 500);
  expect_error([&] { s.seek(-3, SEEK_CUR); }, "Seek out of bound in StaticByteStream", 500);
  expect_error([&] { s.seek(0, -1); }, "Illegal argument in StaticByteStream::seek()", 496);
  EXPECT_EQ(s.tell(), 2);
  EXPECT_EQ(s.read(buf, 1), 1u);
  EXPECT_EQ(buf[0], 'c');
}

struct ModeCase {
  const char *name;  // "-" or "file" for an existing file
  const char *mode;
  const char *message;
  int line;
};

TEST(StdioByteStream, ModeErrors) {
  std::string path = temp_path("modes");
  { StdioByteStream(path.c_str(), "wb"); }
  // Two checks are at work. An unknown character is refused at 224 whatever the name; for "-", 243
  // then wants a single direction, while "r+b" and "w+" ask for both and "" and "b" for none.
  const ModeCase cases[] = {
      {"-", "rt", "Illegal mode in StdioByteStream", 224},
      {"file", "rt", "Illegal mode in StdioByteStream", 224},
      {"file", "rb+x", "Illegal mode in StdioByteStream", 224},
      {"-", "r+b", "Illegal mode for stdin/stdout file descriptor", 243},
      {"-", "w+", "Illegal mode for stdin/stdout file descriptor", 243},
      {"-", "", "Illegal mode for stdin/stdout file descriptor", 243},
      {"-", "b", "Illegal mode for stdin/stdout file descriptor", 243},
  };
  for (const ModeCase &c : cases) {
    const char *name = std::strcmp(c.name, "-") == 0 ? "-" : path.c_str();
    expect_error([&] { StdioByteStream s(name, c.mode); }, c.message, c.line);
  }
  { StdioByteStream s("-", "+r"); }  // the last choice wins: standard input
  unlink(path.c_str());
}

TEST(StdioByteStream, CannotOpenGivesTheSystemText) {
  std::string name = "/nonexistent-dir-for-yalo/in.yalo";
  expect_error([&] { StdioByteStream s(name.c_str(), "rb"); },
               "Cannot open '" + name + "': " + std::strerror(ENOENT), 234);
}

TEST(StdioByteStream, DirectionIsEnforced) {
  std::string path = temp_path("direction");
  {
    StdioByteStream out(path.c_str(), "wb");
    char c;
    expect_error([&] { out.read(&c, 1); }, "StdioByteStream not opened for reading", 258);
    out.write_fully("abc", 3);
  }
  StdioByteStream in(path.c_str(), "rb");
  expect_error([&] { in.write("x", 1); }, "StdioByteStream not opened for writing", 270);
  unlink(path.c_str());
}

TEST(StdioByteStream, RegularFileSeeksAndTells) {
  std::string path = temp_path("seek");
  {
    StdioByteStream out(path.c_str(), "wb");
    EXPECT_EQ(out.write_fully("hello world", 11), 11u);
    EXPECT_EQ(out.tell(), 11);
  }
  StdioByteStream in(path.c_str(), "rb");
  EXPECT_EQ(in.is_seekable(), 1);
  char buf[16] = {};
  EXPECT_EQ(in.read(buf, 5), 5u);
  EXPECT_EQ(in.tell(), 5);
  in.seek(-5, SEEK_END);
  EXPECT_EQ(in.read_fully(buf, 16), 5u);
  EXPECT_EQ(std::string(buf, 5), "world");
  in.seek(0, SEEK_SET);  // backwards is fine on a file
  EXPECT_EQ(in.tell(), 0);
  expect_error([&] { in.seek(-1, SEEK_SET); }, std::strerror(EINVAL), 306);
  {
    StdioByteStream app(path.c_str(), "ab");
    // A stream opened for appending says that it is not seekable, although the file is a regular
    // one.
    EXPECT_EQ(app.is_seekable(), 0);
    app.write_fully("!", 1);
  }
  StdioByteStream again(path.c_str(), "rb");
  EXPECT_EQ(again.read_fully(buf, 16), 12u);
  EXPECT_EQ(buf[11], '!');
  unlink(path.c_str());
}

TEST(StdioByteStream, ReadingADirectoryFails) {
  // Where the C library opens a directory for reading, the failure comes with the first read, as
  // EISDIR; elsewhere there is nothing to test.
  std::FILE *probe = std::fopen("/", "rb");
  if (!probe)
    GTEST_SKIP() << "this system does not open directories as files";
  std::fclose(probe);
  StdioByteStream s("/", "rb");
  char c;
  expect_error([&] { s.read(&c, 1); }, std::strerror(EISDIR), 261);
}

TEST(StdioByteStream, WriteFlushAndCloseFailuresCarryTheSystemText) {
  if (access("/dev/full", W_OK) != 0)
    GTEST_SKIP() << "no /dev/full";
  const std::string nospace = std::strerror(ENOSPC);
  {
    // /dev/full can be opened, but writing to it gives ENOSPC. The single byte waits in the stdio
    // buffer, so write() succeeds and flush() is the first to see the error.
    StdioByteStream s("/dev/full", "wb");
    s.write("x", 1);  // buffered
    expect_error([&] { s.flush(); }, nospace, 282);
  }
  {
    // 128 KiB do not fit in the stdio buffer, so here the write itself reaches the device and
    // fails.
    std::vector<unsigned char> big(1 << 17);
    StdioByteStream s("/dev/full", "wb");
    expect_error([&] { s.write_fully(big.data(), big.size()); }, nospace, 273);
  }
  expect_error(
      [&] {
        StdioByteStream s("/dev/full", "wb");
        s.write("x", 1);
      },
      nospace, 251);  // reported by the destructor's close
  {
    StdioByteStream s("/dev/full", "wb");
    s.write("x", 1);
    // After a failed close the stream counts as closed: reading is refused, and the destructor
    // must not report the error a second time.
    expect_error([&] { s.close(); }, nospace, 251);
    char c;
    expect_error([&] { s.read(&c, 1); }, "StdioByteStream not opened for reading", 258);
  }
  // While another error is on its way up, the failed close stays quiet.
  try {
    StdioByteStream s("/dev/full", "wb");
    s.write("x", 1);
    // Unwinding destroys s while this exception is in flight. A second one leaving the destructor
    // would end the program through std::terminate, so the close error has to be dropped.
    throw GException("EOF", unit, 69);
  } catch (const GException &exc) {
    EXPECT_STREQ(exc.get_cause(), "EOF");
  }
}

TEST(StdioByteStream, StandardInputFromAPipe) {
  StdinPipe pipe(std::string("0123456789abcdef"));
  ASSERT_TRUE(pipe.ok());
  StdioByteStream in("-", "rb");
  EXPECT_EQ(in.is_seekable(), 0);
  char buf[16] = {};
  EXPECT_EQ(in.read_fully(buf, 3), 3u);
  EXPECT_EQ(in.tell(), 3);  // the pipe has no position: bytes read are counted
  in.seek(2, SEEK_CUR);     // forward by reading
  EXPECT_EQ(in.tell(), 5);
  // The target is measured against the counted position: 8 - 5 = 3 bytes are read and dropped,
  // which leaves '8' next.
  in.seek(8, SEEK_SET);
  EXPECT_EQ(in.read_fully(buf, 2), 2u);
  EXPECT_EQ(std::string(buf, 2), "89");
  expect_error([&] { in.seek(4, SEEK_SET); }, "Seeking backwards is not supported by this ByteStream", 56);
  expect_error([&] { in.seek(0, SEEK_END); }, "Seek mode SEEK_END is not supported by this ByteStream", 51);
  expect_error([&] { in.seek(100, SEEK_SET); }, "EOF", 69);
  EXPECT_EQ(in.tell(), 16);
  EXPECT_EQ(in.read(buf, 4), 0u);
}

TEST(StdioByteStream, StandardOutputWithDash) {
  std::string path = temp_path("stdout");
  // Empties the stdio buffer first, or text already waiting in it would end up in the file.
  std::fflush(stdout);
  int saved = dup(1);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  dup2(fd, 1);
  close(fd);
  {
    StdioByteStream out("-", "wb");
    out.write_fully("P4\n", 3);
    out.flush();
  }
  // Has to come before descriptor 1 is put back; text still buffered after that would go to the
  // real standard output.
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  StdioByteStream in(path.c_str(), "rb");
  char buf[8] = {};
  EXPECT_EQ(in.read_fully(buf, 8), 3u);
  EXPECT_STREQ(buf, "P4\n");
  unlink(path.c_str());
}

}  // namespace
