/*
 * Checks reading of nested IFF chunks by walking byte layouts and comparing the lines produced, or
 * the exact exception raised, with expected values. IFFWriter builds the bytes, with_stream
 * presents them from memory, a file or a pipe, and walk_stream recurses through the chunks while
 * outcome_of turns a GException into a comparable value. Page also keeps a map of its own bytes,
 * so the result of a cut at any offset can be predicted. The last tests drive the reader by hand,
 * where each chunk opened must be closed before its next sibling is asked for.
 */
#include "IFFByteStream.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ByteStream.h"
#include "GException.h"
#include "IFFWriter.h"
#include "StdinPipe.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Expected file strings, compared literally with what the exception carries, so the backslashes
// matter on every platform. The second one marks errors that come from the stream below rather
// than from the chunk reader.
const char iff_unit[] = "..\\source\\IFFByteStream.cpp";
const char bs_unit[] = "..\\source\\ByteStream.cpp";

Bytes data_of(const std::string &s) { return Bytes(s.begin(), s.end()); }

// ---- Walking

enum class ReadMode { all, first_two, none };

// Records the walk as lines: "ID length data" for a simple chunk (the data it
// read), "ID length {" ... "}" around the chunks of a composite.
void walk(IFFByteStream &iff, std::vector<std::string> &out, ReadMode mode) {
  GString id;
  // A result of 0 ends the loop at the end of the enclosing composite or of the input, but a chunk
  // of length zero gives the same 0 and is left open. The caller's close_chunk then closes that
  // chunk instead of its parent.
  while (int length = iff.get_chunk(id)) {
    std::string line = std::string(id) + " " + std::to_string(length);
    if (std::string(id).find(':') != std::string::npos) {
      out.push_back(line + " {");
      walk(iff, out, mode);
      out.push_back("}");
    } else {
      std::string data;
      char buf[3];
      // With first_two a single read of at most two bytes is made, so the rest of a longer chunk
      // stays unread and close_chunk has to cope with it. With none the read loop is never
      // entered.
      size_t want = mode == ReadMode::all ? sizeof(buf) : mode == ReadMode::first_two ? 2 : 0;
      while (want > 0) {
        size_t got = iff.read(buf, want);  // pieces of 3 cross the chunk's end
        if (got == 0)
          break;
        data.append(buf, got);
        if (mode == ReadMode::first_two)
          break;
      }
      out.push_back(line + " " + data);
    }
    // Closes the chunk opened by get_chunk above, for both branches. Without it the next get_chunk
    // in this loop would be refused, because a simple chunk cannot contain others.
    iff.close_chunk();
  }
}

std::vector<std::string> walk_stream(ByteStream &bs, ReadMode mode) {
  std::vector<std::string> out;
  // The reader is local, so a throw in walk destroys it during unwinding while bs is still alive.
  // The lines gathered so far are lost with it.
  IFFByteStream iff(bs);
  walk(iff, out, mode);
  return out;
}

// ---- Where the walk reads from

enum class Source { memory, file, pipe };
const char *source_name(Source s) { return s == Source::memory ? "memory" : s == Source::file ? "file" : "pipe"; }

// The process id keeps test processes running at the same time from overwriting each other's file.
// Within one process the same name gives the same path, so uses must follow one another.
std::string temp_path(const char *name) {
  return testing::TempDir() + "yalo_iff_" + std::to_string(getpid()) + "_" + name;
}

void save(const Bytes &bytes, const std::string &path) {
  StdioByteStream out(path.c_str(), "wb");
  // An empty vector may have a null data pointer, so nothing is written for it; opening with "wb"
  // still leaves an empty file.
  if (!bytes.empty())
    out.write_fully(bytes.data(), bytes.size());
}

// Calls f once with a stream over the bytes. f must not throw, or the file case would leave its
// temporary file behind; walk_outcome meets this for GException by catching inside its lambda. The
// return type is void because ASSERT_TRUE returns from the function it stands in.
template <class F> void with_stream(Source source, const Bytes &bytes, F f) {
  switch (source) {
  case Source::memory: {
    StaticByteStream bs(bytes.data(), int(bytes.size()));
    f(bs);
    break;
  }
  case Source::file: {
    std::string path = temp_path("walk");
    save(bytes, path);
    {
      // The inner block ends the stream's life before the path is unlinked.
      StdioByteStream bs(path.c_str(), "rb");
      f(bs);
    }
    unlink(path.c_str());
    break;
  }
  case Source::pipe: {
    // Declared before the stream so that it outlives it: locals are destroyed in reverse order.
    StdinPipe pipe(bytes);
    ASSERT_TRUE(pipe.ok());
    StdioByteStream bs("-", "rb");
    f(bs);
    break;
  }
  }
}

// What a call ended with; the default value means success. Equality covers message, file and line,
// so the expectations below are tied to one particular throw, and moving that throw within its
// unit means updating the number here.
struct Outcome {
  bool ok = true;
  std::string message;
  std::string file;
  int line = 0;
  bool operator==(const Outcome &o) const {
    return ok == o.ok && message == o.message && file == o.file && line == o.line;
  }
};

std::ostream &operator<<(std::ostream &os, const Outcome &o) {
  if (o.ok)
    return os << "ok";
  return os << "\"" << o.message << "\" (" << o.file << ":" << o.line << ")";
}

Outcome fails(const char *message, const char *file, int line) { return Outcome{false, message, file, line}; }
Outcome iff_error(const char *message, int line) { return fails(message, iff_unit, line); }

// Catches GException only; any other exception passes through and fails the test. A null cause or
// file becomes an empty string, since building a std::string from a null pointer is undefined.
template <class F> Outcome outcome_of(F f) {
  try {
    f();
    return Outcome();
  } catch (const GException &exc) {
    return Outcome{false, exc.get_cause() ? exc.get_cause() : "", exc.get_file() ? exc.get_file() : "",
                   exc.get_line()};
  }
}

Outcome walk_outcome(Source source, const Bytes &bytes, ReadMode mode, std::vector<std::string> *lines = nullptr) {
  Outcome result;
  with_stream(source, bytes, [&](ByteStream &bs) {
    std::vector<std::string> out;
    // The assignment to out happens only if the walk returns, so a failed walk hands back an empty
    // list in lines, not the part read before the error. The result travels through the captured
    // variable because with_stream returns nothing.
    result = outcome_of([&] { out = walk_stream(bs, mode); });
    if (lines)
      *lines = out;
  });
  return result;
}

// ---- A page-shaped file that knows what each of its bytes is

struct Region {
  // A half-open range, begin included and end not. A cut after k bytes falls in the region holding
  // offset k, the first byte that is missing.
  size_t begin, end;
  char kind;  // T top-level id, I inner id (or magic word), L length, S secondary id, D data, P pad
};

// Writes the file and records regions side by side. Every helper notes the writer's size before
// writing and appends ranges that touch, so the regions cover the file without gaps and the search
// in cut_outcome finds one for every k below the size.
class Page {
public:
  explicit Page(bool leading_magic) : w(leading_magic) {
    if (leading_magic)
      regions.push_back({0, 4, 'T'});
    open("FORM:YALO", 'T');
    chunk("INFO", "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a");
    magic();
    chunk("Sjbz", "thirteen-byte");
    open("FORM:PM44", 'I');
    chunk("PM44", "seven..");
    magic();
    magic();
    chunk("BM44", "five.");
    close();
    chunk("BG44", "sixsix");
    chunk("FG44", "1");
    close();
  }
  const Bytes &bytes() const { return w.bytes(); }

  // What a walk that reads every byte of every chunk must end with when the
  // file is cut after k bytes.
  Outcome cut_outcome(size_t k, Source source) const {
    if (k >= bytes().size())
      return Outcome();
    // The search cannot fail here, since k is below the size and the regions leave no gap; that is
    // why the iterator is dereferenced without a check.
    const Region &r = *std::find_if(regions.begin(), regions.end(),
                                    [k](const Region &x) { return x.begin <= k && k < x.end; });
    switch (r.kind) {
    case 'T':
      // A cut just before a top-level id is a clean end: after 0 bytes, or after 4 when only the
      // leading magic word is left. One to three bytes of an id are an error. Inside a FORM even a
      // cut exactly before an id fails, as the FORM's length promises more.
      return k == r.begin ? Outcome() : iff_error("EOF", 151);
    case 'I':
      return iff_error("EOF", 151);
    case 'L':
      return iff_error("EOF", 161);
    case 'S':
      return iff_error("EOF", 182);
    case 'P':  // a missing pad is skipped; then 0 bytes are left before the end, or an id is due
      // Sjbz has its pad at offset 59 when the magic word leads, and an inner FORM follows at 60,
      // so a cut at 59 gives the EOF. The pad of BM44 at 109 is the last byte of the inner FORM,
      // so a cut there gives the EndOfChunk error.
      return composite_ends.count(r.end) ? iff_error("Corrupted IFF file (EndOfChunk while reading chunk ID)", 145)
                                         : iff_error("EOF", 151);
    default:  // data: the next chunk begins past the end of what there is
      if (source == Source::memory)
        return fails("Seek out of bound in StaticByteStream", bs_unit, 500);
      // A pipe cannot seek, so skipping forward reads the bytes and meets the end there.
      if (source == Source::pipe)
        return fails("EOF", bs_unit, 69);
      // With the leading magic word, INFO's data is at 24 to 34. A cut at 30 lets the file seek to
      // 34, where the inner magic word should start, so the answer is that of a cut at 34: EOF
      // while reading an id. The recursion goes one level deep, since no data region is followed
      // by another.
      return cut_outcome(r.end, source);  // a file seeks past its end silently
    }
  }

private:
  void open(const char *id, char kind) {
    size_t b = w.size();
    w.open_chunk(id);
    regions.push_back({b, b + 4, kind});
    regions.push_back({b + 4, b + 8, 'L'});
    regions.push_back({b + 8, b + 12, 'S'});
  }
  void close() {
    w.close_chunk();
    // Taken after closing, so it is the offset just past the composite. cut_outcome compares it
    // with the end of a pad to tell whether that pad was the composite's last byte.
    composite_ends.insert(w.size());
  }
  void magic() {
    size_t b = w.size();
    // Raw bytes written while a chunk is open count towards its length: the three inner magic
    // words add 12 to the outer length of 122. The walk skips them, so they leave no line in
    // page_walk.
    w.write_raw("ZOKR", 4);
    regions.push_back({b, b + 4, 'I'});
  }
  void chunk(const char *id, const std::string &data) {
    size_t b = w.size();
    w.put_chunk(id, data_of(data));
    size_t n = data.size();
    regions.push_back({b, b + 4, 'I'});
    regions.push_back({b + 4, b + 8, 'L'});
    if (n)
      regions.push_back({b + 8, b + 8 + n, 'D'});
    // An odd length is followed by one pad byte, which the chunk's own length leaves out but the
    // enclosing FORM's length includes.
    if (n & 1)
      regions.push_back({b + 8 + n, b + 9 + n, 'P'});
  }

  IFFWriter w;
  std::vector<Region> regions;
  std::set<size_t> composite_ends;
};

// The walk of Page, worked out by hand: INFO 8+10, magic 4, Sjbz 8+13+1,
// inner FORM 8+4+(8+7+1)+8+(8+5+1), BG44 8+6, FG44 8+1+1.
const std::vector<std::string> page_walk = {
    "FORM:YALO 122 {",
    "INFO 10 \x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a",
    "Sjbz 13 thirteen-byte",
    "FORM:PM44 42 {",
    "PM44 7 seven..",
    "BM44 5 five.",
    "}",
    "BG44 6 sixsix",
    "FG44 1 1",
    "}",
};

std::vector<std::string> first_two_of(const std::vector<std::string> &lines) {
  std::vector<std::string> out;
  for (const std::string &l : lines) {
    // Finds the second space, after the id and the length, and keeps two bytes beyond it. The
    // bound by the line's size serves chunks such as FG44, whose data is a single byte.
    size_t sp = l.find(' ', l.find(' ') + 1);
    out.push_back(l.back() == '{' || l == "}" ? l : l.substr(0, std::min(l.size(), sp + 3)));
  }
  return out;
}

TEST(IFFWriter, LaysOutHeadersLengthsAndPads) {
  IFFWriter w(true);
  w.open_chunk("FORM:YALO");
  w.put_chunk("INFO", data_of("abc"));
  w.close_chunk();
  // The FORM length 0x10 is 4 for YALO, 8 for the INFO header, 3 data bytes and 1 pad, while
  // INFO's own length stays 3. The size 28 is passed because the text contains zero bytes, and the
  // literal is split after \x03 because a, b and c would otherwise be read as more hex digits.
  const Bytes expected = data_of(std::string("ZOKRFORM\0\0\0\x10YALOINFO\0\0\0\x03" "abc\0", 28));
  EXPECT_EQ(w.bytes(), expected);
  EXPECT_EQ(w.depth(), 0);
  EXPECT_THROW(w.close_chunk(), GException);
  EXPECT_THROW(w.open_chunk("FORMYALO"), GException);
}

TEST(IFFByteStream, PageWalkIsTheSameFromEverySource) {
  for (bool magic : {true, false}) {
    Page page(magic);
    EXPECT_EQ(page.bytes().size(), magic ? 134u : 130u);
    for (Source source : {Source::memory, Source::file, Source::pipe}) {
      std::vector<std::string> lines;
      EXPECT_EQ(walk_outcome(source, page.bytes(), ReadMode::all, &lines), Outcome()) << source_name(source);
      EXPECT_EQ(lines, page_walk) << source_name(source) << " magic " << magic;
      // Chunks read in part or not at all are skipped on the way to the next one.
      EXPECT_EQ(walk_outcome(source, page.bytes(), ReadMode::first_two, &lines), Outcome());
      EXPECT_EQ(lines, first_two_of(page_walk)) << source_name(source);
      EXPECT_EQ(walk_outcome(source, page.bytes(), ReadMode::none, &lines), Outcome());
      EXPECT_EQ(lines.size(), page_walk.size()) << source_name(source);
    }
  }
}

TEST(IFFByteStream, EveryTruncationEndsAsTheLayoutSays) {
  Page page(true);
  const Bytes &full = page.bytes();
  for (Source source : {Source::memory, Source::file, Source::pipe}) {
    // The bound is inclusive: the last round is the whole file and must succeed.
    for (size_t k = 0; k <= full.size(); k++) {
      Bytes cut(full.begin(), full.begin() + long(k));
      EXPECT_EQ(walk_outcome(source, cut, ReadMode::all), page.cut_outcome(k, source))
          << source_name(source) << " cut at " << k;
    }
  }
}

TEST(IFFByteStream, SingleByteDamageNeverEscapesAsAnythingElse) {
  Page page(true);
  const Bytes &full = page.bytes();
  int errors = 0;
  for (size_t i = 0; i < full.size(); i++) {
    for (unsigned char value : {0x00, 0x01, 0x20, 0x7f, 0x80, 0xff}) {
      Bytes damaged = full;
      damaged[i] = value;
      for (ReadMode mode : {ReadMode::all, ReadMode::none}) {
        try {
          // Some replacements equal the byte already there, so a walk may also succeed. What
          // matters is that nothing but a GException leaves it: other exceptions are not caught
          // and fail the test.
          StaticByteStream bs(damaged.data(), int(damaged.size()));
          walk_stream(bs, mode);
        } catch (const GException &) {
          errors++;
        }
      }
    }
  }
  // Guards against a walk that accepts every damaged copy, which would make the loops above prove
  // nothing.
  EXPECT_GT(errors, 0);
}

// ---- Damaged and unusual files

struct Damage {
  const char *name;
  std::function<void(IFFWriter &)> build;
  Outcome expected;
  std::vector<std::string> walk;  // checked when the walk succeeds
};

// Gives failure messages the case's name; without it the test library would print the structure's
// raw bytes.
void PrintTo(const Damage &d, std::ostream *os) { *os << d.name; }

void form(IFFWriter &w, const char *id, std::function<void(IFFWriter &)> inside) {
  w.open_chunk(id);
  inside(w);
  w.close_chunk();
}

// Used where a length must disagree with the content or a header must stay incomplete, which
// put_chunk and close_chunk would not produce.
void raw(IFFWriter &w, const std::string &s) { w.write_raw(s.data(), s.size()); }

std::vector<Damage> damage_cases() {
  return {
      {"empty_stream", [](IFFWriter &) {}, Outcome(), {}},
      {"only_magic", [](IFFWriter &w) { raw(w, "ZOKR"); }, Outcome(), {}},
      {"two_leading_magic_words", [](IFFWriter &w) {
         raw(w, "ZOKRZOKR");
         w.put_chunk("INFO", data_of("ab"));
       }, Outcome(), {"INFO 2 ab"}},
      {"inner_length_past_form_end", [](IFFWriter &w) {
         // The FORM claims 16 bytes: 4 for YALO, 8 for INFO's header and 4 for data. INFO claims
         // 5, one more than its parent has left.
         raw(w, "FORM");
         w.write_raw_be32(4 + 8 + 4);
         raw(w, "YALOINFO");
         w.write_raw_be32(5);
         raw(w, "abcde");
       }, iff_error("Corrupted IFF file (Mangled chunk boundaries)", 167), {}},
      {"illegal_inner_id", [](IFFWriter &w) {
         form(w, "FORM:YALO", [](IFFWriter &w) { w.put_chunk("FOR5", data_of("ab")); });
       }, iff_error("Corrupted IFF file (Illegal chunk id)", 172), {}},
      {"illegal_top_id", [](IFFWriter &w) { w.put_chunk("CAT9", data_of("ab")); },
       iff_error("Corrupted IFF file (Illegal chunk id)", 172), {}},
      {"unprintable_id", [](IFFWriter &w) { w.put_chunk("IN\x7f" "O", data_of("ab")); },
       iff_error("Corrupted IFF file (Illegal chunk id)", 172), {}},
      {"control_char_id", [](IFFWriter &w) { w.put_chunk("\x1fNFO", data_of("ab")); },
       iff_error("Corrupted IFF file (Illegal chunk id)", 172), {}},
      {"lookalike_ids_are_plain", [](IFFWriter &w) {
         // Close to the rejected FOR5, CAT9 and LIS3, yet plain: a 0 after FOR, a digit after PRO,
         // letters after CAT and LIS. The last id uses the lowest and highest printable
         // characters, whose outer neighbours 0x1f and 0x7f are refused above. The length 54 is 4
         // plus five chunks of 8+1+1.
         form(w, "FORM:YALO", [](IFFWriter &w) {
           w.put_chunk("FOR0", data_of("a"));
           w.put_chunk("PRO5", data_of("b"));
           w.put_chunk("CATS", data_of("c"));
           w.put_chunk("LISa", data_of("d"));
           w.put_chunk(" ~ ~", data_of("e"));
         });
       }, Outcome(), {"FORM:YALO 54 {", "FOR0 1 a", "PRO5 1 b", "CATS 1 c", "LISa 1 d", " ~ ~ 1 e", "}"}},
      {"all_composite_kinds", [](IFFWriter &w) {
         // PROP holds nothing but its secondary id, so its length is 4, not 0, and it is walked as
         // an empty composite. CAT's 38 is 4, plus 22 for LIST with its header, plus 12 for PROP.
         form(w, "CAT :YALO", [](IFFWriter &w) {
           form(w, "LIST:PM44", [](IFFWriter &w) { w.put_chunk("INFO", data_of("a")); });
           form(w, "PROP:BM44", [](IFFWriter &) {});
         });
       }, Outcome(), {"CAT :YALO 38 {", "LIST:PM44 14 {", "INFO 1 a", "}", "PROP:BM44 4 {", "}", "}"}},
      {"composite_without_secondary_id", [](IFFWriter &w) {
         form(w, "FORM:YALO", [](IFFWriter &w) { w.put_chunk("PROP", data_of("")); });
       }, iff_error("Corrupted IFF file (EndOfChunk while reading composite chunk header)", 178), {}},
      {"secondary_id_composite", [](IFFWriter &w) {
         form(w, "FORM:LIST", [](IFFWriter &w) { w.put_chunk("INFO", data_of("ab")); });
       }, iff_error("Corrupted IFF file (Illegal secondary chunk id)", 184), {}},
      {"secondary_id_illegal", [](IFFWriter &w) {
         form(w, "FORM:LIS3", [](IFFWriter &) {});
       }, iff_error("Corrupted IFF file (Illegal secondary chunk id)", 184), {}},
      {"inner_secondary_id_illegal", [](IFFWriter &w) {
         form(w, "FORM:YALO", [](IFFWriter &w) { form(w, "FORM:\x80YZ ", [](IFFWriter &) {}); });
       }, iff_error("Corrupted IFF file (Illegal secondary chunk id)", 184), {}},
      {"top_length_2_to_the_31", [](IFFWriter &w) {
         // The top bit is set, so the value is negative as a signed 32-bit integer.
         raw(w, "FORM");
         w.write_raw_be32(0x80000000u);
         raw(w, "YALO");
       }, iff_error("Corrupted IFF file (Illegal chunk length)", 163), {}},
      {"inner_length_all_ones", [](IFFWriter &w) {
         // Also past the end of the FORM, but the expected error is the one about the length
         // itself: that test comes before the comparison with the parent.
         raw(w, "FORM");
         w.write_raw_be32(100);
         raw(w, "YALOINFO");
         w.write_raw_be32(0xffffffffu);
       }, iff_error("Corrupted IFF file (Illegal chunk length)", 163), {}},
      {"top_end_past_32_bits", [](IFFWriter &w) {
         // The length alone is a positive int, but the chunk's data starts at 12, after the magic
         // word and the header, and 12 + 0x7ffffff8 = 0x80000004 no longer fits in a signed 32-bit
         // offset.
         raw(w, "ZOKRFORM");
         w.write_raw_be32(0x7ffffff8u);
         raw(w, "YALO");
       }, iff_error("Corrupted IFF file (Illegal chunk length)", 163), {}},
      {"two_bytes_left_for_an_id", [](IFFWriter &w) {
         form(w, "FORM:YALO", [](IFFWriter &w) { raw(w, "ab"); });
       }, iff_error("Corrupted IFF file (EndOfChunk while reading chunk ID)", 145), {}},
      {"id_but_no_room_for_length", [](IFFWriter &w) {
         form(w, "FORM:YALO", [](IFFWriter &w) { raw(w, "INFO"); });
       }, iff_error("Corrupted IFF file (EndOfChunk while reading chunk size)", 157), {}},
      {"inner_composite_without_room_for_secondary", [](IFFWriter &w) {
         form(w, "FORM:YALO", [](IFFWriter &w) {
           // The 8-byte header fits in the outer FORM; it is the inner length of 0 that leaves no
           // room for a secondary id.
           raw(w, "FORM");
           w.write_raw_be32(0);
         });
       }, iff_error("Corrupted IFF file (EndOfChunk while reading composite chunk header)", 178), {}},
      {"form_shorter_than_its_secondary_id", [](IFFWriter &w) {
         // The header itself is accepted although the 4-byte secondary id overruns the length of
         // 2. The error appears only when the next id is asked for inside the FORM.
         raw(w, "FORM");
         w.write_raw_be32(2);
         raw(w, "YALO");
       }, iff_error("Corrupted IFF file (EndOfChunk while reading chunk ID)", 145), {}},
      {"form_length_without_final_pad", [](IFFWriter &w) {
         raw(w, "FORM");
         w.write_raw_be32(4 + 8 + 3);
         raw(w, "YALOINFO");
         w.write_raw_be32(3);
         raw(w, "abc");
       }, Outcome(), {"FORM:YALO 15 {", "INFO 3 abc", "}"}},
      {"form_length_without_pad_but_pad_present", [](IFFWriter &w) {
         raw(w, "FORM");
         w.write_raw_be32(4 + 8 + 3);
         raw(w, "YALOINFO");
         w.write_raw_be32(3);
         raw(w, "abc\xff");
       }, Outcome(), {"FORM:YALO 15 {", "INFO 3 abc", "}"}},
      {"pad_value_is_ignored", [](IFFWriter &w) {
         raw(w, "INFO");
         w.write_raw_be32(1);
         raw(w, "a\xff");
         w.put_chunk("ANTa", data_of("xy"));
       }, Outcome(), {"INFO 1 a", "ANTa 2 xy"}},
      {"zero_length_chunk_ends_the_loop", [](IFFWriter &w) {
         // get_chunk returns 0 for ANTa, so the inner loop stops and "}" is recorded early.
         // Closing then ends ANTa, and the outer loop finds BG44 while the FORM is still open.
         form(w, "FORM:YALO", [](IFFWriter &w) {
           w.put_chunk("INFO", data_of("ab"));
           w.put_chunk("ANTa", data_of(""));
           w.put_chunk("BG44", data_of("cd"));
         });
       }, Outcome(), {"FORM:YALO 32 {", "INFO 2 ab", "}", "BG44 2 cd"}},  // the 0 closed ANTa, not the FORM
      {"truncated_inside_length", [](IFFWriter &w) {
         form(w, "FORM:YALO", [](IFFWriter &w) { w.put_chunk("INFO", data_of("ab")); });
         w.write_raw("FORM\0\0", 6);
       }, iff_error("EOF", 161), {}},
  };
}

class DamagedFile : public testing::TestWithParam<Damage> {};

TEST_P(DamagedFile, EndsAsExpectedFromEverySource) {
  const Damage &d = GetParam();
  // One set of bytes serves all three sources, and the same outcome is expected from each, so a
  // case whose error depends on how a stream seeks does not belong in this table.
  IFFWriter w;
  d.build(w);
  for (Source source : {Source::memory, Source::file, Source::pipe}) {
    std::vector<std::string> lines;
    EXPECT_EQ(walk_outcome(source, w.bytes(), ReadMode::all, &lines), d.expected) << source_name(source);
    if (d.expected.ok) {
      EXPECT_EQ(lines, d.walk) << source_name(source);
    }
  }
}

// The case names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, DamagedFile, testing::ValuesIn(damage_cases()),
                         [](const testing::TestParamInfo<Damage> &info) { return std::string(info.param.name); });

// ---- Calling order

Bytes small_page() {
  IFFWriter w;
  form(w, "FORM:YALO", [](IFFWriter &w) {
    w.put_chunk("INFO", data_of("0123456789"));
    w.put_chunk("Sjbz", data_of("abc"));
  });
  return w.bytes();
}

TEST(IFFByteStream, MisuseErrors) {
  Bytes page = small_page();
  StaticByteStream bs(page.data(), int(page.size()));
  IFFByteStream iff(bs);
  char buf[4];
  EXPECT_EQ(outcome_of([&] { iff.read(buf, 1); }), iff_error("IFFByteStream not ready for reading bytes", 366));
  EXPECT_EQ(outcome_of([&] { iff.close_chunk(); }), iff_error("Cannot close chunk when no chunk is open", 298));
  EXPECT_EQ(outcome_of([&] { iff.write("x", 1); }), iff_error("IFFByteStream not ready for writing bytes", 391));
  GString id;
  // 34 is 4 for YALO, 18 for INFO and 12 for Sjbz with its pad. The composite stays open while the
  // chunks inside it are opened.
  EXPECT_EQ(iff.get_chunk(id), 34);
  EXPECT_EQ(iff.get_chunk(id), 10);
  EXPECT_EQ(id, "INFO");
  EXPECT_EQ(outcome_of([&] { iff.get_chunk(id); }), iff_error("IFFByteStream not ready for reading chunk", 115));
  // The failed call opened nothing: closing INFO leads on to Sjbz.
  iff.close_chunk();
  EXPECT_EQ(iff.get_chunk(id), 3);
  EXPECT_EQ(id, "Sjbz");
  iff.close_chunk();
  // The 0 means that the FORM has no more chunks; it opens nothing, so the close that follows ends
  // the FORM, and a further close is an error again.
  EXPECT_EQ(iff.get_chunk(id), 0);
  iff.close_chunk();
  EXPECT_EQ(outcome_of([&] { iff.read(buf, 1); }), iff_error("IFFByteStream not ready for reading bytes", 366));
  EXPECT_EQ(outcome_of([&] { iff.close_chunk(); }), iff_error("Cannot close chunk when no chunk is open", 298));
}

TEST(IFFByteStream, ReadingPastACompositeShorterThanItsSecondaryId) {
  Bytes bytes = data_of(std::string("FORM\0\0\0\x02YALO", 12));
  StaticByteStream bs(bytes.data(), int(bytes.size()));
  IFFByteStream iff(bs);
  GString id;
  // The data runs from 8 to 10, but reading the secondary id has moved the position to 12, beyond
  // the end, which is the state that read reports below.
  EXPECT_EQ(iff.get_chunk(id), 2);
  EXPECT_EQ(id, "FORM:YALO");
  char buf[4];
  EXPECT_EQ(outcome_of([&] { iff.read(buf, 1); }),
            iff_error("IFFByteStream (internal error) offset beyond chunk boundary", 374));
}

TEST(IFFByteStream, ReadTellAndSeekStayInsideTheChunk) {
  Bytes page = small_page();
  StaticByteStream bs(page.data(), int(page.size()));
  IFFByteStream iff(bs);
  EXPECT_EQ(iff.is_seekable(), 0);
  GString id;
  iff.get_chunk(id);
  EXPECT_EQ(iff.tell(), 12);  // past the secondary id
  iff.get_chunk(id);
  EXPECT_EQ(iff.tell(), 20);  // the first data byte of INFO
  char buf[16] = {};
  iff.seek(3, SEEK_CUR);  // forward by reading
  EXPECT_EQ(iff.tell(), 23);
  EXPECT_EQ(iff.read(buf, 16), 7u);  // only what is left
  EXPECT_EQ(std::string(buf, 7), "3456789");
  EXPECT_EQ(iff.read(buf, 16), 0u);
  // All 10 bytes of INFO are consumed, so the seek, which works by reading, gets nothing. The
  // stream below still holds Sjbz; the chunk's end is what counts.
  EXPECT_EQ(outcome_of([&] { iff.seek(1, SEEK_CUR); }), fails("EOF", bs_unit, 69));
  iff.close_chunk();
  iff.get_chunk(id);
  EXPECT_EQ(outcome_of([&] { iff.seek(0, SEEK_SET); }),
            fails("Seeking backwards is not supported by this ByteStream", bs_unit, 56));
  EXPECT_EQ(iff.read(buf, 2), 2u);
  iff.close_chunk();
  EXPECT_EQ(iff.tell(), 41);  // the end of Sjbz, before its pad is skipped
  EXPECT_EQ(bs.tell(), 40);   // nothing is skipped until it has to be
  iff.flush();
}

TEST(IFFByteStream, DestructionClosesChunksAndLeavesTheStreamOpen) {
  Bytes page = small_page();
  StaticByteStream bs(page.data(), int(page.size()));
  {
    IFFByteStream iff(bs);
    GString id;
    iff.get_chunk(id);
    iff.get_chunk(id);
  }
  // Position 20 is INFO's first data byte: destroying the reader with two chunks open does not
  // move the stream below to their ends. The stream can then be rewound and given to a new reader.
  EXPECT_EQ(bs.tell(), 20);
  bs.seek(0, SEEK_SET);
  IFFByteStream again(bs);
  GString id;
  EXPECT_EQ(again.get_chunk(id), 34);
}

TEST(IFFByteStream, OffsetsCountFromWhereTheStreamStood) {
  // Skipping seeks to positions of the stream below, which had already moved.
  Bytes bytes = data_of("wxyz");
  Bytes page = small_page();
  bytes.insert(bytes.end(), page.begin(), page.end());
  StaticByteStream bs(bytes.data(), int(bytes.size()));
  bs.seek(4, SEEK_SET);
  // Reading two bytes per chunk forces a skip. INFO's data ends at 34 in the stream below; a
  // target that ignored the first 4 bytes would be 30, still inside the digits, and the next id
  // would be wrong.
  std::vector<std::string> lines = walk_stream(bs, ReadMode::first_two);
  EXPECT_EQ(lines, (std::vector<std::string>{"FORM:YALO 34 {", "INFO 10 01", "Sjbz 3 ab", "}"}));
}

}  // namespace
