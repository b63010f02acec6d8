// Hostile input: every prefix of sound pages, thousands of seeded damaged
// copies, and every input the fuzzers ever found failing. Whatever comes in, a
// conversion ends with an image or with one GException; the binary then
// prints the two-line report, exits with status 1 and leaves no output file.
// Small hostile files must also stay within a gigabyte and ten seconds.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "../fuzz/FuzzHarness.h"
#include "../fuzz/SamplePages.h"
#include "ProcessRunner.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOSTILE_LEAK_CHECK 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define HOSTILE_LEAK_CHECK 1
#endif
#ifdef HOSTILE_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using samples::Bytes;

const char warning[] = "Warning: This is not a well formed Yalo image\n";

// What one conversion gave, in process.
struct Outcome {
  bool decoded = false;
  bool legal = false;
  bool failed = false;
  bool skipped = false; // the image would be larger than the harness renders
  std::vector<unsigned char> pnm;
  std::string cause;
  std::string file;
  int line = 0;
  std::string label;
};

std::string report(const Outcome &o) {
  return "*** " + o.cause + "\n*** (" + o.file + ":" + std::to_string(o.line) +
         ") Exception while executing YALOTOPNM\n";
}

// The input goes through a file, as in the converter: how a stream seeks
// past its end decides some of the errors of a truncated file.
Outcome convert_in_process(const Bytes &in, const fuzz::Request &req, const std::string &label) {
  static ScratchDir dir;
  Outcome o;
  o.label = label;
  dir.write("in.yalo", in);
  try {
    StdioByteStream stream(dir.file("in.yalo").c_str(), "rb");
    GP<YaloImage> page = fuzz::decode_page(stream);
    o.decoded = true;
    o.legal = page->is_legal_compound() || page->is_legal_photo() || page->is_legal_bilevel();
    fuzz::Result r = fuzz::render_page(*page, req);
    o.pnm = r.pnm;
    o.skipped = r.pnm.empty();
  } catch (const GException &e) {
    o.cause = e.get_cause() ? e.get_cause() : "";
    // The harness renders no image beyond its limit; the converter does.
    if (o.cause.rfind("The requested image is larger than allowed", 0) == 0) {
      o.skipped = true;
      o.cause.clear();
      return o;
    }
    o.failed = true;
    o.file = e.get_file() ? e.get_file() : "";
    o.line = e.get_line();
  }
  return o;
}

// A PNM file of exactly the announced size, or an error that names its unit
// and line the way every throw site does.
void expect_sound(const Outcome &o, const fuzz::Request &req) {
  SCOPED_TRACE(o.label);
  if (o.failed) {
    static const std::regex unit(R"(\.\.\\(source|include)\\[A-Za-z0-9]+\.(cpp|h))");
    EXPECT_FALSE(o.cause.empty());
    EXPECT_TRUE(std::regex_match(o.file, unit)) << o.file;
    EXPECT_GE(o.line, 1);
    return;
  }
  if (o.skipped)
    return;
  std::string text(o.pnm.begin(), o.pnm.end());
  // P4 has no maximum value; P5 and P6 have one, then the pixels.
  static const std::regex header("P4\n([0-9]+) ([0-9]+)\n|P([56])\n([0-9]+) ([0-9]+)\n([0-9]+)\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, header, std::regex_constants::match_continuous))
      << text.substr(0, 20);
  bool pbm = m[1].matched;
  long w = std::stol(pbm ? m[1] : m[4]), h = std::stol(pbm ? m[2] : m[5]);
  if (req.segment_given) {
    EXPECT_EQ(w, req.segment.width());
    EXPECT_EQ(h, req.segment.height());
  }
  size_t payload = pbm ? size_t((w + 7) / 8 * h) : size_t(w * h * (m[3] == "6" ? 3 : 1));
  EXPECT_EQ(text.size(), size_t(m.length(0)) + payload);
}

// The binary on the same file, with no options: the same image, or the same
// error reported in two lines with status 1 and no output file.
void expect_binary_agrees(const Bytes &in, const Outcome &o) {
  SCOPED_TRACE(o.label);
  ScratchDir dir;
  dir.write("in.yalo", in);
  ProcessResult r = run_process(YALOTOPNM_BIN, {"in.yalo", "out.pnm"}, dir.path);
  std::vector<std::string> files = dir.files();
  bool has_output = std::find(files.begin(), files.end(), "out.pnm") != files.end();
  std::string warned = o.decoded && !o.legal ? warning : "";
  if (o.failed) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, warned + report(o));
    EXPECT_FALSE(has_output);
  } else {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, warned);
    EXPECT_EQ(dir.read("out.pnm"), std::string(o.pnm.begin(), o.pnm.end()));
  }
}

// One damaged copy: bit flips, byte changes, insertions, deletions, a copied
// block, or a truncation with garbage after it.
Bytes mutate(const Bytes &in, std::mt19937 &rng) {
  Bytes b = in;
  auto at = [&](size_t n) { return n ? size_t(rng() % n) : 0; };
  switch (rng() % 7) {
  case 0:
    b[at(b.size())] ^= (unsigned char)(1u << (rng() % 8));
    break;
  case 1:
    for (int k = 1 + int(rng() % 4); k > 0; k--)
      b[at(b.size())] ^= (unsigned char)(1u << (rng() % 8));
    break;
  case 2:
    b[at(b.size())] = (unsigned char)rng();
    break;
  case 3: {
    static const unsigned char special[] = {0x00, 0xff, 0x7f, 0x80, 0x01, 0xfe};
    b[at(b.size())] = special[rng() % sizeof(special)];
    break;
  }
  case 4:
    b.insert(b.begin() + long(at(b.size() + 1)), (unsigned char)rng());
    break;
  case 5:
    b.erase(b.begin() + long(at(b.size())));
    break;
  default: {
    size_t from = at(b.size()), n = 4 + rng() % 13;
    n = std::min(n, b.size() - from);
    Bytes block(b.begin() + long(from), b.begin() + long(from + n));
    b.insert(b.begin() + long(at(b.size() + 1)), block.begin(), block.end());
    break;
  }
  }
  return b;
}

class HostileInput : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    pages = new std::vector<samples::NamedFile>(samples::page_samples());
  }
  static void TearDownTestSuite() {
    delete pages;
    pages = nullptr;
  }
  static std::vector<samples::NamedFile> *pages;
};
std::vector<samples::NamedFile> *HostileInput::pages = nullptr;

TEST_F(HostileInput, SamplePagesConvert) {
  for (const samples::NamedFile &f : *pages) {
    Outcome o = convert_in_process(f.bytes, fuzz::Request(), f.name);
    EXPECT_TRUE(o.decoded && o.legal && !o.failed && !o.skipped) << f.name << ": " << o.cause;
  }
}

TEST_F(HostileInput, EveryPrefixEndsInAnImageOrOneError) {
  int binary_runs = 0;
  for (const samples::NamedFile &f : *pages) {
    for (size_t n = 0; n < f.bytes.size(); n++) {
      Bytes prefix(f.bytes.begin(), f.bytes.begin() + long(n));
      fuzz::Request req;
      Outcome o = convert_in_process(prefix, req, f.name + " cut at " + std::to_string(n));
      expect_sound(o, req);
      // The binary on a sample: the first few cuts and then every 61st.
      if ((n < 3 || n % 61 == 0) && !o.skipped) {
        expect_binary_agrees(prefix, o);
        binary_runs++;
      }
    }
  }
  EXPECT_GT(binary_runs, 20);
}

TEST_F(HostileInput, DamagedCopiesEndInAnImageOrOneError) {
  std::mt19937 rng(20240611);
  int failures = 0, images = 0, binary_runs = 0;
  int index = 0;
  for (const samples::NamedFile &f : *pages) {
    fuzz::Request dummy;
    std::vector<fuzz::Request> requests;
    {
      GP<YaloImage> page = fuzz::decode_page(f.bytes.data(), f.bytes.size());
      requests = fuzz::standard_requests(*page);
    }
    for (int k = 0; k < 400; k++, index++) {
      Bytes damaged = mutate(f.bytes, rng);
      if (k % 3 == 0)
        damaged = mutate(damaged, rng);
      // The default view for most copies, the other requests in turn.
      const fuzz::Request &req = k % 2 ? requests[size_t(k / 2) % requests.size()] : dummy;
      Outcome o = convert_in_process(damaged, req, f.name + " damaged #" + std::to_string(k));
      expect_sound(o, req);
      failures += o.failed;
      images += !o.failed && !o.skipped;
      if (k % 2 == 0 && index % 47 == 0 && !o.skipped) {
        expect_binary_agrees(damaged, o);
        binary_runs++;
      }
    }
  }
  // Both outcomes are common; a mutator that never got past the IFF layer, or
  // a decoder that accepted everything, would show here.
  EXPECT_GT(failures, 300);
  EXPECT_GT(images, 300);
  EXPECT_GT(binary_runs, 20);
}

// ---- Inputs the fuzzers found, and hostile files of measured cost.

std::vector<std::string> files_in(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      std::string n = e->d_name;
      if (n[0] != '.')
        names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

Bytes read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Runs the fuzz target's work on one input in a child process, so that a hang
// is cut off (by the alarm) and a crash does not take the test down with it.
pid_t replay_in_child(const std::string &kind, const Bytes &input, int seconds) {
  pid_t pid = fork();
  if (pid != 0)
    return pid;
  alarm(unsigned(seconds));
  try {
    if (kind == "iff")
      fuzz::walk_iff(input.data(), input.size());
    else if (kind == "jb2")
      fuzz::decode_jb2(input.data(), input.size());
    else if (kind == "iw44")
      fuzz::decode_iw44(input.data(), input.size());
    else
      fuzz::run_page(input.data(), input.size());
  } catch (const GException &) {
  }
#ifdef HOSTILE_LEAK_CHECK
  if (__lsan_do_recoverable_leak_check())
    _exit(3);
#endif
  _exit(0);
}

TEST(HostileRegressions, FuzzerFindingsPass) {
  const std::string root = REGRESSIONS_DIR;
  struct Job {
    std::string name;
    pid_t pid;
    std::chrono::steady_clock::time_point start;
  };
  std::vector<Job> jobs;
  for (const char *kind : {"iff", "jb2", "iw44", "page"})
    for (const std::string &name : files_in(root + "/" + kind)) {
      Bytes input = read_file(root + "/" + kind + "/" + name);
      jobs.push_back({std::string(kind) + "/" + name, replay_in_child(kind, input, 20),
                      std::chrono::steady_clock::now()});
    }
  for (const Job &j : jobs) {
    int st = 0;
    waitpid(j.pid, &st, 0);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - j.start).count();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0)
        << j.name << ": "
        << (WIFSIGNALED(st)
                ? (WTERMSIG(st) == SIGALRM ? "still running after 20 s"
                                           : "killed by signal " + std::to_string(WTERMSIG(st)))
                : "exit status " + std::to_string(WEXITSTATUS(st)))
        << " (" << s << " s)";
  }
}

// The converter on a file, its image counted as it arrives on standard
// output, cut off when its time runs out or its resident memory passes far
// beyond any bound.
struct Bounded {
  std::string name;
  std::vector<std::string> options;
  size_t bytes = 0;
  std::unique_ptr<ScratchDir> dir;
  pid_t pid = -1;
  int out = -1;
  std::chrono::steady_clock::time_point start;
  int status = -1;
  bool over_memory = false;
  bool over_time = false;
  long peak_kb = 0;
  size_t output = 0;
  double seconds = 0;
  std::string err;
};

long resident_kb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void start_bounded(Bounded &b, const Bytes &input) {
  b.bytes = input.size();
  b.dir.reset(new ScratchDir);
  b.dir->write("in.yalo", input);
  std::string err = b.dir->file("err.txt");
  int fds[2];
  if (pipe(fds) != 0)
    return;
  b.start = std::chrono::steady_clock::now();
  b.pid = fork();
  if (b.pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    if (!freopen(err.c_str(), "w", stderr) || chdir(b.dir->path.c_str()) != 0)
      _exit(127);
    std::vector<char *> argv{const_cast<char *>(YALOTOPNM_BIN)};
    for (const std::string &o : b.options)
      argv.push_back(const_cast<char *>(o.c_str()));
    argv.push_back(const_cast<char *>("in.yalo"));
    argv.push_back(nullptr);
    execv(YALOTOPNM_BIN, argv.data());
    _exit(127);
  }
  close(fds[1]);
  b.out = fds[0];
  fcntl(b.out, F_SETFL, O_NONBLOCK);
#ifdef F_SETPIPE_SZ
  fcntl(b.out, F_SETPIPE_SZ, 1 << 20);  // so that a large image flows while we poll
#endif
}

// One look at a running conversion; true once it has ended.
bool poll_bounded(Bounded &b, long kill_kb, double seconds) {
  char buffer[1 << 16];
  ssize_t n;
  while (b.out >= 0 && (n = ::read(b.out, buffer, sizeof(buffer))) != 0) {
    if (n < 0)
      break;
    b.output += size_t(n);
  }
  if (n == 0 && b.out >= 0) {
    close(b.out);
    b.out = -1;
  }
  int st = 0;
  rusage usage;
  if (b.out < 0 && wait4(b.pid, &st, 0, &usage) == b.pid) {
    b.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - b.start).count();
    b.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    b.peak_kb = std::max(b.peak_kb, long(usage.ru_maxrss));
    b.err = b.dir->read("err.txt");
    b.dir.reset();
    return true;
  }
  long kb = resident_kb(b.pid);
  b.peak_kb = std::max(b.peak_kb, kb);
  double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - b.start).count();
  // Time follows the image too: as long again for every 4 GiB written.
  const double allowed = seconds * (1 + double(b.output) / (4.0 * 1073741824));
  if (!b.over_memory && !b.over_time && (kb > kill_kb || t > allowed)) {
    (kb > kill_kb ? b.over_memory : b.over_time) = true;
    kill(b.pid, SIGKILL);
  }
  return false;
}

// Files of a hundred bytes or so that once made the converter take gigabytes
// or minutes. Each must now end in an image or the two-line report, at the
// default scale and at full resolution, with its peak memory within 64 MiB
// plus four times its image (up to 256 MiB of it) plus sixteen times its own
// size, and in half a minute, plus as long again for every 4 GiB of image (a
// gray photo declared 65535 x 65535 without a slice is a 12 GiB PPM at full
// resolution). The sanitizers make decoding some fifteen times slower (the
// 3 KB file of refinements codes 800 million pixels, which its size allows),
// so they get two minutes, and the plain kernels of the scalar build one.
TEST(HostileRegressions, SmallFilesStayWithinBounds) {
#ifdef HOSTILE_LEAK_CHECK
  const double seconds = 120;
#elif defined(YALO_SCALAR)
  // The plain kernels take several times as long on the largest images,
  // more so while the other tests share the processors.
  const double seconds = 60;
#else
  // A bound on work that grows with what a file declares, not a speed test:
  // a shared machine of two processors must pass it too.
  const double seconds = 30;
#endif
  const long kill_kb = 3L << 20;
  const size_t at_once = 4;
  const std::string root = REGRESSIONS_DIR;
  static const std::regex ending(
      R"((Warning: This is not a well formed Yalo image\n)?)"
      R"((\*\*\* [^\n]+\n\*\*\* \(\.\.\\(source|include)\\[A-Za-z0-9]+\.(cpp|h):[0-9]+\))"
      R"( Exception while executing YALOTOPNM\n)?)");
  std::vector<Bounded> runs;
  for (const std::string &name : files_in(root + "/resource"))
    for (const std::vector<std::string> &options :
         {std::vector<std::string>{}, std::vector<std::string>{"-1"}}) {
      runs.emplace_back();
      runs.back().name = name;
      runs.back().options = options;
    }
  size_t next = 0, done = 0;
  std::vector<size_t> running;
  while (done < runs.size()) {
    while (running.size() < at_once && next < runs.size()) {
      start_bounded(runs[next], read_file(root + "/resource/" + runs[next].name));
      running.push_back(next++);
    }
    for (size_t k = 0; k < running.size();) {
      if (poll_bounded(runs[running[k]], kill_kb, seconds)) {
        running.erase(running.begin() + long(k));
        done++;
      } else {
        k++;
      }
    }
    std::vector<pollfd> outs;
    for (size_t k : running)
      if (runs[k].out >= 0)
        outs.push_back({runs[k].out, POLLIN, 0});
    poll(outs.data(), nfds_t(outs.size()), 2);
  }
  for (const Bounded &b : runs) {
    // The image counts up to 256 MiB: beyond, memory must not follow it.
    const double image = std::min(double(b.output), 256.0 * 1048576);
    const double bound_kb = 64 * 1024 + (4.0 * image + 16.0 * b.bytes) / 1024;
    std::printf("  %-80s %3s %5zu bytes %6.2f s %6ld MiB of %6.0f, image %5zu MiB%s\n",
                b.name.c_str(), b.options.empty() ? "" : b.options[0].c_str(), b.bytes,
                b.seconds, b.peak_kb / 1024, bound_kb / 1024, b.output >> 20,
                b.over_memory || b.over_time ? " (cut off)" : "");
    SCOPED_TRACE(b.name + " " + (b.options.empty() ? "" : b.options[0]) + " (" +
                 std::to_string(b.bytes) + " bytes)");
    EXPECT_FALSE(b.over_memory) << "passed " << (kill_kb >> 10) << " MiB resident";
    EXPECT_FALSE(b.over_time) << "still running after " << seconds << " s";
    if (b.over_memory || b.over_time)
      continue;
#ifndef HOSTILE_LEAK_CHECK
    // The sanitizers' shadow memory is not the converter's.
    EXPECT_LE(double(b.peak_kb), bound_kb);
#endif
    EXPECT_TRUE(std::regex_match(b.err, ending)) << b.err;
    if (b.status == 0) {
      EXPECT_GT(b.output, 0u);
      EXPECT_EQ(b.err.find("***"), std::string::npos) << b.err;
    } else {
      EXPECT_EQ(b.status, 1) << b.err;
      EXPECT_NE(b.err.find("***"), std::string::npos);
    }
  }
  EXPECT_GT(runs.size(), 0u);
}

} // namespace
