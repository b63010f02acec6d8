// Small hostile files that declare huge work are refused with a clear report
// before the work starts, and what a user asks for explicitly still renders.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ProcessRunner.h"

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
