// Small hostile files that declare huge work are refused with a clear report
// before the work starts, and what a user asks for explicitly still renders.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ProcessRunner.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RESOURCE_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define RESOURCE_ASAN 1
#endif

namespace {

std::vector<unsigned char> load(const std::string &name) {
  std::ifstream f(std::string(REGRESSIONS_DIR) + "/resource/" + name, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string report(const std::string &message, const std::string &where) {
  return "*** " + message + "\n*** (" + where + ") Exception while executing YALOTOPNM\n";
}

struct Refusal {
  const char *file;
  const char *message;
  const char *where;
};

const Refusal refusals[] = {
    {"photo-declared-16384x16384-0-slices.yalo",
     "Output at the default scale is too large (choose -scale, -size or -N)",
     "..\\source\\yalotopnm.cpp:181"},
    {"bilevel-page-16383x16383-at-25-dpi-default-scale-enlarges-4x.yalo",
     "Output at the default scale is too large (choose -scale, -size or -N)",
     "..\\source\\yalotopnm.cpp:181"},
    {"jb2-shape-declared-65531x65535-in-a-1000x1000-page.yalo", "EOF",
     "..\\source\\ZPCodec.cpp:645"},
    {"jb2-10000-copies-of-a-1000x1000-shape-100-dpi-page.yalo",
     "Corrupted file: Shapes cover the page too many times", "..\\source\\JB2Image.cpp:1145"},
    {"jb2-4000-refinements-alternating-between-two-blank-4096x4096-shapes.yalo",
     "Corrupted file: Refinements expand their references too often",
     "..\\source\\JB2Image.cpp:1146"},
    {"jb2-20-million-library-shapes-of-1x1-from-1276-bytes.yalo",
     "Not enough memory allowed for this image (limit 48 MiB)", "..\\source\\JB2Image.cpp:1147"},
};

TEST(ResourceLimits, SmallFilesDeclaringHugeWorkAreRefused) {
  for (const Refusal &r : refusals) {
    SCOPED_TRACE(r.file);
    ScratchDir dir;
    dir.write("in.yalo", load(r.file));
    ProcessResult res = run_process(YALOTOPNM_BIN, {"in.yalo", "out.pnm"}, dir.path);
    EXPECT_EQ(res.status, 1);
    EXPECT_NE(res.err.find(report(r.message, r.where)), std::string::npos) << res.err;
    EXPECT_EQ(dir.files(), std::vector<std::string>{"in.yalo"});
  }
}

// Peak resident memory of one conversion, from the child's own resource
// usage, and the size of what it wrote.
struct Peak {
  int status = -1;
  long max_rss_kb = 0;
  long long output_bytes = 0;
};

Peak convert_measured(const ScratchDir &dir, const std::vector<std::string> &args) {
  Peak p;
  std::vector<std::string> argv_s{YALOTOPNM_BIN};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &a : argv_s)
    argv.push_back(&a[0]);
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.path.c_str()) != 0 || !freopen("/dev/null", "w", stderr))
      _exit(127);
    execv(YALOTOPNM_BIN, argv.data());
    _exit(127);
  }
  int st = 0;
  rusage usage{};
  if (wait4(pid, &st, 0, &usage) != pid)
    return p;
  p.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  p.max_rss_kb = usage.ru_maxrss;
  struct stat out {};
  if (stat(dir.file("out.pnm").c_str(), &out) == 0)
    p.output_bytes = out.st_size;
  return p;
}

// Refinements whose reference lies far off the new shape, small files that
// once took a gigabyte or more (a refinement widened its reference's border
// to reach the columns it reads), and refinements that take turns between
// two large references: at the default scale and at full resolution, memory
// follows what the file holds and what is written.
TEST(ResourceLimits, JB2RefinementsTakeMemoryByTheirOwnSize) {
  const char *files[] = {
      "jb2-refinement-of-a-blank-1x65535-shape-into-16000x1.yalo",
      "jb2-300-refinements-of-a-blank-1x65535-shape-into-1000x1-to-16000x1.yalo",
      "jb2-200-refinements-between-a-3x65000-and-a-16000x3-shape-far-off-each-way.yalo",
      "jb2-4000-refinements-alternating-between-two-blank-4096x4096-shapes.yalo",
  };
  for (const char *file : files)
    for (const char *scale : {"", "-1"}) {
      SCOPED_TRACE(std::string(file) + " " + scale);
      ScratchDir dir;
      const std::vector<unsigned char> in = load(file);
      ASSERT_FALSE(in.empty());
      dir.write("in.yalo", in);
      std::vector<std::string> args{"in.yalo", "out.pnm"};
      if (*scale)
        args.insert(args.begin(), scale);
      const Peak p = convert_measured(dir, args);
      ASSERT_TRUE(p.status == 0 || p.status == 1) << p.status;
      long long bound = (64LL << 20) + 2 * p.output_bytes + 64 * (long long)in.size();
#ifdef RESOURCE_ASAN
      // The sanitized converter keeps up to 256 MiB of freed blocks aside.
      bound += 256LL << 20;
#endif
      EXPECT_LT(p.max_rss_kb * 1024LL, bound) << p.max_rss_kb << " KiB for " << p.output_bytes
                                             << " bytes written";
    }
}

TEST(ResourceLimits, ExplicitScaleStillRendersALargePhoto) {
  // The same 16384 x 16384 photo at one percent of its size is an ordinary request.
  ScratchDir dir;
  dir.write("in.yalo", load("photo-declared-16384x16384-0-slices.yalo"));
  ProcessResult res = run_process(YALOTOPNM_BIN, {"-scale", "1", "in.yalo", "out.ppm"}, dir.path);
  ASSERT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(dir.read("out.ppm").compare(0, 15, "P6\n163 163\n255\n"), 0);
}

TEST(ResourceLimits, OversizedForegroundIsNotBuilt) {
  // The layer can never be drawn on its 100 x 100 page: the page decodes and
  // the decoded page holds no 16384 x 16384 pixmap.
  ScratchDir dir;
  dir.write("in.yalo", load("fg44-declared-16384x16384-in-a-100x100-page-0-slices.yalo"));
  ProcessResult res = run_process(YALOTOPNM_BIN, {"-v", "-foreground", "in.yalo", "out.ppm"}, dir.path);
  EXPECT_NE(res.err.find("IW44 foreground colors (16384x16384)"), std::string::npos) << res.err;
  EXPECT_NE(res.err.find("Cannot render the requested image"), std::string::npos) << res.err;
  const size_t at = res.err.find("YaloImage memory: ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_LT(std::stod(res.err.substr(at + 18)), 1024.0);  // kB
}

}  // namespace
