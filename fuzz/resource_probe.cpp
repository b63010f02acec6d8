// Measures what small hostile files cost the converter: each case is a file
// made here, converted by the yalotopnm binary at the default scale in a
// child process, with its wall time, peak resident memory and outcome; then
// converted again under a 1 GiB address-space limit, which tells whether it
// needs more than that.
//
//   resource_probe YALOTOPNM [CASE-SUBSTRING]
//   resource_probe --write DIR     writes the cases of under 4 KiB as files
//
// The children run under an address-space limit (YALO_PROBE_LIMIT_MB,
// default 6144) and a wall-clock limit (YALO_PROBE_SECONDS, default 60), so
// that a runaway case cannot take the machine down.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "GBitmap.h"
#include "GException.h"
#include "IFFWriter.h"
#include "JB2Encoder.h"

// Builder functions return chunk bodies or whole files as byte vectors, and cases() pairs each
// file with a name and a closure, so that nothing is built before its turn. main either passes
// control to write_cases(), which stores the small ones, or puts each file at one temporary path
// and calls run() on it twice, first with the configurable memory limit and then with 1024 MiB.
// The two outcomes are compared and printed as one row of a Markdown table. Cases run strictly one
// after another because they share the input and output paths.
typedef std::vector<unsigned char> Bytes;

// Width and height are stored high byte first but the dpi low byte first: 16383 gives 3F FF, while
// 300 dpi gives 2C 01. Each is cut to 16 bits, so 65535 is the largest size a case can declare
// here.
static Bytes info(int w, int h, int dpi) {
  return Bytes{(unsigned char)(w >> 8),
               (unsigned char)w,
               (unsigned char)(h >> 8),
               (unsigned char)h,
               20,
               0,
               (unsigned char)dpi,
               (unsigned char)(dpi >> 8),
               22,
               0};
}

// The body adds its chunks after INFO, inside the open form. It must close whatever it opens,
// since the one close_chunk() after it is meant for the outer form.
static Bytes page(int w, int h, int dpi, const std::function<void(IFFWriter &)> &body) {
  IFFWriter iff;
  iff.open_chunk("FORM:YALO");
  iff.put_chunk("INFO", info(w, h, dpi));
  body(iff);
  iff.close_chunk();
  return iff.bytes();
}

// With no shapes in the stream, what a case costs comes from the page size or from the other
// chunks around it.
static Bytes empty_jb2(int w, int h) {
  JB2RecordWriter jb;
  jb.start(w, h);
  jb.end();
  return jb.finish();
}

// The first chunk of an IW44 image: header, then a few coded bytes.
// Coded bytes of 0xFF decode as an endless run of the more probable symbol
// (nothing becomes significant), which costs the fewest input bits per slice.
static Bytes iw44_header(int w, int h, int slices, bool gray = false, int zp_bytes = 4,
                         unsigned char fill = 0x55) {
  // The slice count takes one byte, so a chunk can declare at most 255, and nothing ties that
  // count to the number of coded bytes that follow. Width and height go high byte first: 4096
  // gives 10 00.
  Bytes b{0,
          (unsigned char)slices,
          (unsigned char)(gray ? 0x81 : 0x01),
          2,
          (unsigned char)(w >> 8),
          (unsigned char)w,
          (unsigned char)(h >> 8),
          (unsigned char)h,
          0};
  for (int i = 0; i < zp_bytes; i++)
    b.push_back(fill);
  return b;
}

// A later chunk has only the serial and the slice count before its coded bytes; the dimensions
// stand in the first chunk alone. Callers number these from 1, after the header's 0.
static Bytes iw44_more(int serial, int slices, int zp_bytes = 4, unsigned char fill = 0x55) {
  Bytes b{(unsigned char)serial, (unsigned char)slices};
  for (int i = 0; i < zp_bytes; i++)
    b.push_back(fill);
  return b;
}

// The gray flag picks the form and chunk names only. The caller must give iw44_header() the same
// flag, because the chunk data carries its own mark.
static Bytes photo(const std::vector<Bytes> &chunks, bool gray = false) {
  IFFWriter iff;
  iff.open_chunk(gray ? "FORM:BM44" : "FORM:PM44");
  for (const Bytes &c : chunks)
    iff.put_chunk(gray ? "BM44" : "PM44", c);
  iff.close_chunk();
  return iff.bytes();
}

// A JB2 stream that declares one shape of w x h and then ends: the decoder
// allocates the shape and decodes pixels from fill bytes until the coder gives up.
static Bytes jb2_one_shape(int page_w, int page_h, int type, int w, int h) {
  JB2RecordWriter jb;
  jb.start(page_w, page_h);
  // The record is put together by hand, since new_shape() wants a real bitmap and would code its
  // pixels. Here the declared size costs a few bytes however large it is.
  jb.record_type(type);
  int wr = 0, hr = 0;
  jb.code_num(w, 0, 262142, wr);
  jb.code_num(h, 0, 262142, hr);
  return jb.finish();
}

// Every shape goes to the library and none is placed on the page, so the load is the number of
// shapes and not their drawing.
static Bytes jb2_many_library_shapes(int w, int h, int n) {
  JB2RecordWriter jb;
  jb.start(w, h);
  GP<GBitmap> dot = new GBitmap(1, 1, 0);
  (*dot)[0][0] = 1;
  for (int i = 0; i < n; i++)
    jb.new_shape(JB2RecordWriter::NEW_SHAPE_LIBRARY, *dot);
  jb.end();
  return jb.finish();
}

static Bytes jb2_many_copies(int w, int h, int side, int n) {
  JB2RecordWriter jb;
  jb.start(w, h);
  GP<GBitmap> blot = new GBitmap(side, side, 0);
  for (int y = 0; y < side; y++)
    for (int x = 0; x < side; x++)
      (*blot)[y][x] = ((x ^ y) & 1) ? 1 : 0; // many runs per row
  // The pixels are coded once and each copy refers to them by index, so the input grows slowly
  // with n while the drawing grows by a whole shape each time.
  int l = jb.new_shape(JB2RecordWriter::NEW_SHAPE_LIBRARY, *blot);
  for (int i = 0; i < n; i++)
    jb.library_copy(l, 0, 0, i == 0);
  jb.end();
  return jb.finish();
}

// Refinements of a blank shape, each of side x side: every pixel is decoded,
// almost none of them costs a bit.
static Bytes jb2_refinement_chain(int w, int h, int side, int n) {
  JB2RecordWriter jb;
  jb.start(w, h);
  GP<GBitmap> blank = new GBitmap(side, side, 0);
  int l = jb.new_shape(JB2RecordWriter::NEW_SHAPE_LIBRARY, *blank);
  // Each refinement takes the index returned by the one before as its reference, which makes a
  // chain n links long. With 200 links of 2000x2000 that is 800 million pixels to decode.
  for (int i = 0; i < n; i++)
    l = jb.refined_shape(JB2RecordWriter::REFINED_SHAPE_LIBRARY, l, *blank);
  jb.end();
  return jb.finish();
}

// The file is made only when its case is reached, so cases passed over by the filter cost nothing
// and one built file is held at a time.
struct Case {
  std::string name;
  std::function<Bytes()> make;
};

// The closures capture their loop variables by value because they are called long after the loops
// have ended.
static std::vector<Case> cases() {
  std::vector<Case> c;
  // ---- chunk structure
  for (int n : {10000, 40000, 80000})
    c.push_back({"page with " + std::to_string(n) + " one-byte unknown chunks", [n] {
                   return page(100, 100, 100, [n](IFFWriter &iff) {
                     iff.put_chunk("Sjbz", empty_jb2(100, 100));
                     for (int i = 0; i < n; i++)
                       iff.put_chunk("Zzzz", Bytes{1});
                   });
                 }});
  for (int mb : {1, 4})
    c.push_back({"page with a " + std::to_string(mb) + " MiB annotation chunk", [mb] {
                   return page(100, 100, 100, [mb](IFFWriter &iff) {
                     iff.put_chunk("Sjbz", empty_jb2(100, 100));
                     iff.put_chunk("ANTa", Bytes(size_t(mb) << 20, 'a'));
                   });
                 }});
  c.push_back({"page with FORM chunks nested 100000 deep", [] {
                 return page(100, 100, 100, [](IFFWriter &iff) {
                   iff.put_chunk("Sjbz", empty_jb2(100, 100));
                   // Each form opens inside the one before, so as many closes must follow before
                   // page() can close its own.
                   for (int i = 0; i < 100000; i++)
                     iff.open_chunk("FORM:NEST");
                   for (int i = 0; i < 100000; i++)
                     iff.close_chunk();
                 });
               }});
  // ---- JB2
  c.push_back({"JB2 shape declared 65531x65535 in a 1000x1000 page", [] {
                 return page(1000, 1000, 300, [](IFFWriter &iff) {
                   // The declared sides multiply to 4294574085 pixels, just under 2 to the 32nd.
                   iff.put_chunk("Sjbz", jb2_one_shape(1000, 1000, 3, 65531, 65535));
                 });
               }});
  c.push_back({"JB2 shape declared 16000x16000 in a 1000x1000 page", [] {
                 return page(1000, 1000, 300, [](IFFWriter &iff) {
                   iff.put_chunk("Sjbz", jb2_one_shape(1000, 1000, 2, 16000, 16000));
                 });
               }});
  for (int n : {10000, 40000, 100000, 400000})
    c.push_back({"JB2 " + std::to_string(n) + " library shapes of 1x1", [n] {
                   return page(1000, 1000, 300, [n](IFFWriter &iff) {
                     iff.put_chunk("Sjbz", jb2_many_library_shapes(1000, 1000, n));
                   });
                 }});
  for (int n : {1000, 10000})
    c.push_back({"JB2 " + std::to_string(n) + " copies of a 1000x1000 shape, 100 dpi page", [n] {
                   // At 10000 copies of a million pixels each, 10 billion pixels are drawn from a
                   // single library shape.
                   return page(1000, 1000, 100, [n](IFFWriter &iff) {
                     iff.put_chunk("Sjbz", jb2_many_copies(1000, 1000, 1000, n));
                   });
                 }});
  for (int rows : {4096, 16384})
    c.push_back({"JB2 one 8192x" + std::to_string(rows) +
                     " shape of one-pixel stripes, page of that size at 100 dpi",
                 [rows] {
                   return page(8192, rows, 100, [rows](IFFWriter &iff) {
                     JB2RecordWriter jb;
                     jb.start(8192, rows);
                     // GBitmap takes rows first, unlike jb.start() above. Ink on every odd column
                     // makes 8192 runs of one pixel in each row, the most that width allows, or
                     // about 134 million runs for 16384 rows.
                     GP<GBitmap> stripes = new GBitmap(rows, 8192, 0);
                     for (int y = 0; y < rows; y++)
                       for (int x = 1; x < 8192; x += 2)
                         (*stripes)[y][x] = 1;
                     jb.new_shape(JB2RecordWriter::NEW_SHAPE_PAGE, *stripes, 0, 0);
                     jb.end();
                     iff.put_chunk("Sjbz", jb.finish());
                   });
                 }});
  c.push_back({"JB2 300 comments of 262142 bytes", [] {
                 return page(100, 100, 100, [](IFFWriter &iff) {
                   JB2RecordWriter jb;
                   jb.start(100, 100);
                   // Together the comments hold 78642600 characters, none of which puts anything
                   // on the page.
                   for (int i = 0; i < 300; i++)
                     jb.comment(std::string(262142, 'a'));
                   jb.end();
                   iff.put_chunk("Sjbz", jb.finish());
                 });
               }});
  c.push_back({"JB2 200 refinements of a blank 2000x2000 shape", [] {
                 return page(2000, 2000, 300, [](IFFWriter &iff) {
                   iff.put_chunk("Sjbz", jb2_refinement_chain(2000, 2000, 2000, 200));
                 });
               }});
  // ---- IW44
  for (int side : {4096, 16384, 65535})
    c.push_back(
        {"photo declared " + std::to_string(side) + "x" + std::to_string(side) + ", 0 slices",
         [side] { return photo({iw44_header(side, side, 0)}); }});
  c.push_back({"gray photo declared 65535x65535, 0 slices",
               [] { return photo({iw44_header(65535, 65535, 0, true)}, true); }});
  c.push_back({"photo declared 4096x4096, 3 chunks of 255 slices", [] {
                 // The chunks add up to 765 slices for one image, with only four coded bytes in
                 // each.
                 return photo({iw44_header(4096, 4096, 255), iw44_more(1, 255), iw44_more(2, 255)});
               }});
  c.push_back({"photo declared 4096x4096, 3 chunks of 255 slices of 0xFF bytes", [] {
                 // The same 765 slices, but the 0xFF bytes make the coded data last over more of
                 // them.
                 return photo({iw44_header(4096, 4096, 255, false, 100, 0xff),
                               iw44_more(1, 255, 100, 0xff), iw44_more(2, 255, 100, 0xff)});
               }});
  c.push_back({"BG44 declared 65535x65535 in a 100x100 page, 100 slices of 200 0xFF bytes", [] {
                 return page(100, 100, 100, [](IFFWriter &iff) {
                   iff.put_chunk("Sjbz", empty_jb2(100, 100));
                   iff.put_chunk("BG44", iw44_header(65535, 65535, 100, false, 200, 0xff));
                 });
               }});
  c.push_back({"BG44 declared 65535x65535 in a 100x100 page, 100 slices", [] {
                 return page(100, 100, 100, [](IFFWriter &iff) {
                   iff.put_chunk("Sjbz", empty_jb2(100, 100));
                   iff.put_chunk("BG44", iw44_header(65535, 65535, 100));
                 });
               }});
  c.push_back({"FG44 declared 16384x16384 in a 100x100 page, 0 slices", [] {
                 return page(100, 100, 100, [](IFFWriter &iff) {
                   iff.put_chunk("Sjbz", empty_jb2(100, 100));
                   iff.put_chunk("FG44", iw44_header(16384, 16384, 0));
                 });
               }});
  // ---- rendering
  c.push_back({"bilevel page 16383x16383 at 25 dpi (default scale enlarges 4x)", [] {
                 // Enlarged four times, a side of 16383 becomes 65532 pixels, which still fits in
                 // 16 bits.
                 return page(16383, 16383, 25, [](IFFWriter &iff) {
                   iff.put_chunk("Sjbz", empty_jb2(16383, 16383));
                 });
               }});
  c.push_back({"bilevel page 65535x65535 at 100 dpi", [] {
                 return page(65535, 65535, 100, [](IFFWriter &iff) {
                   iff.put_chunk("Sjbz", empty_jb2(65535, 65535));
                 });
               }});
  return c;
}

// A file name for a case: "resource-" and its words, lower case, dashes between.
static std::string file_name(const std::string &name) {
  std::string out = "resource-";
  bool dash = false;
  for (char ch : name) {
    if (std::isalnum((unsigned char)ch)) {
      // The dash is held back until another letter or digit comes, so a run of other characters
      // gives one dash and none is left at the end. "JB2 300 comments" becomes
      // "resource-jb2-300-comments.yalo".
      if (dash && out.back() != '-')
        out += '-';
      out += char(std::tolower((unsigned char)ch));
      dash = false;
    } else {
      dash = true;
    }
  }
  return out + ".yalo";
}

static int write_cases(const std::string &dir) {
  for (const Case &c : cases()) {
    Bytes b = c.make();
    // The size is known only after building, so large cases are made too and then dropped without
    // a message.
    if (b.size() >= 4096)
      continue;
    std::string path = dir + "/" + file_name(c.name);
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) {
      std::perror(path.c_str());
      return 1;
    }
    std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
    std::printf("%s (%zu bytes)\n", path.c_str(), b.size());
  }
  return 0;
}

// What one run of the converter gave. The message is the first line of its standard error, or a
// note that the time limit was reached.
struct Outcome {
  int status = -1;
  double seconds = 0;
  long peak_mb = 0;
  long long output_bytes = 0;
  std::string message;
};

static Outcome run(const std::string &bin, const std::string &in, const std::string &out,
                   long limit_mb, int seconds) {
  Outcome o;
  std::string err = out + ".err";
  // A file left at this path would be measured as this run's output if the child wrote none.
  std::remove(out.c_str());
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    struct rlimit rl;
    // Set in the child, the limit does not bind the probe itself, and it stays in force across
    // exec. The hard limit is lowered as well, so an unprivileged converter cannot raise it again.
    rl.rlim_cur = rl.rlim_max = rlim_t(limit_mb) << 20;
    setrlimit(RLIMIT_AS, &rl);
    int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    dup2(fd, 2);
    execl(bin.c_str(), bin.c_str(), in.c_str(), out.c_str(), (char *)nullptr);
    // Reached only when execl() fails. _exit() skips the flushing of stdio buffers inherited from
    // the parent, which would otherwise print their contents a second time.
    _exit(127);
  }
  int st = 0;
  struct rusage ru;
  std::memset(&ru, 0, sizeof(ru));
  bool killed = false;
  for (;;) {
    // WNOHANG returns at once while the child still runs, which leaves the loop free to watch the
    // clock. wait4() reports the usage of this child alone, so the peak of an earlier case does
    // not carry over.
    pid_t r = wait4(pid, &st, WNOHANG, &ru);
    if (r == pid)
      break;
    double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The signal is sent once, and the loop then goes on until wait4() has collected the child, so
    // its status and usage are filled in for a killed run too.
    if (t > seconds && !killed) {
      kill(pid, SIGKILL);
      killed = true;
    }
    usleep(2000);
  }
  o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Linux counts ru_maxrss in KiB, so this gives MiB.
  o.peak_mb = ru.ru_maxrss / 1024;
  // A death by signal is mapped above 128 as shells do it: SIGKILL, number 9, gives 137.
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  struct stat sb;
  if (stat(out.c_str(), &sb) == 0)
    o.output_bytes = sb.st_size;
  if (killed)
    o.message = "killed after " + std::to_string(seconds) + " s";
  else if (FILE *f = std::fopen(err.c_str(), "r")) {
    char line[512];
    if (std::fgets(line, sizeof(line), f)) {
      o.message = line;
      // The message goes into a table row, which a line break would split.
      while (!o.message.empty() && o.message.back() == '\n')
        o.message.pop_back();
    }
    std::fclose(f);
  }
  std::remove(out.c_str());
  std::remove(err.c_str());
  return o;
}

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: resource_probe YALOTOPNM [CASE-SUBSTRING]\n"
                         "       resource_probe --write DIR\n");
    return 2;
  }
  if (!std::strcmp(argv[1], "--write") && argc == 3)
    return write_cases(argv[2]);
  std::string bin = argv[1];
  const char *filter = argc > 2 ? argv[2] : nullptr;
  const char *limit_env = std::getenv("YALO_PROBE_LIMIT_MB");
  const char *seconds_env = std::getenv("YALO_PROBE_SECONDS");
  long limit_mb = limit_env ? std::atol(limit_env) : 6144;
  int seconds = seconds_env ? std::atoi(seconds_env) : 60;
  // mkdtemp() writes the chosen name over the X characters, so this must be a writable array and
  // not a pointer to a literal.
  char dir_template[] = "/tmp/yaloprobe-XXXXXX";
  std::string dir = mkdtemp(dir_template);
  std::string in = dir + "/in.yalo", out = dir + "/out.pnm";
  std::printf(
      "| case | input bytes | time s | peak RSS MiB | output bytes | outcome | within 1 GiB |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  for (const Case &c : cases()) {
    if (filter && c.name.find(filter) == std::string::npos)
      continue;
    Bytes b;
    try {
      b = c.make();
    } catch (const GException &e) {
      e.perror("while making a case");
      continue;
    }
    FILE *f = std::fopen(in.c_str(), "wb");
    std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
    Outcome o = run(bin, in, out, limit_mb, seconds);
    // The second run can reuse both paths because run() removes its output and error files before
    // it returns, and the input is only read.
    Outcome small = run(bin, in, out, 1024, seconds);
    std::string outcome =
        o.status == 0 ? "image" : "status " + std::to_string(o.status) + ": " + o.message;
    // Only status and message are compared, not time or output size, so a case that fails alike
    // under both limits also counts as "same".
    std::string within = small.status == o.status && small.message == o.message
                             ? "same"
                             : "status " + std::to_string(small.status) + ": " + small.message;
    std::printf("| %s | %zu | %.2f | %ld | %lld | %s | %s |\n", c.name.c_str(), b.size(), o.seconds,
                o.peak_mb, o.output_bytes, outcome.c_str(), within.c_str());
    // Finished rows show while a long case is still running, and the buffer is empty when the next
    // fork() copies it.
    std::fflush(stdout);
  }
  // rmdir() needs an empty directory, and the input is the one file that run() leaves there.
  std::remove(in.c_str());
  rmdir(dir.c_str());
  return 0;
}
