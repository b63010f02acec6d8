// Failing output: a full device, a closed standard output, a file-size
// limit and a stop by signal end with an error report and status 1 (or the
// signal), never with a cut image reported as success; a named output is
// either the whole image or the old file as it was.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "ProcessRunner.h"

namespace {

std::vector<unsigned char> load(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(f),
                                    std::istreambuf_iterator<char>());
}

const std::string examples = std::string(EXAMPLES_DIR) + "/";

// One request for each road an image is written by.
struct Road {
  const char *name;
  const char *file;
  std::vector<std::string> options;
};
const Road roads[] = {
    {"streamed background of a photo", "photo.yalo", {"-1"}},
    {"streamed background layer", "sample.yalo", {"-background", "-3"}},
    {"streamed mask", "text.yalo", {"-1"}},
    {"page pixmap", "sample.yalo", {}},
    {"reduced mask", "sample.yalo", {"-black", "-2"}},
};

std::vector<std::string> with(std::vector<std::string> options,
                              std::initializer_list<std::string> more) {
  options.insert(options.end(), more);
  return options;
}

void expect_reported(const ProcessResult &r, const std::string &text) {
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("*** " + text + "\n*** (..\\source\\", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(") Exception while executing YALOTOPNM\n"), std::string::npos) << r.err;
}

TEST(OutputFailures, EveryRoadReportsAFailedWrite) {
  const bool has_full = access("/dev/full", W_OK) == 0;
  for (const Road &road : roads) {
    SCOPED_TRACE(road.name);
    ScratchDir dir;
    dir.write("in.yalo", load(examples + road.file));
    if (has_full) {
      // To standard output on a full device, and to the device by name.
      ProcessResult r = run_process(YALOTOPNM_BIN, with(road.options, {"in.yalo"}), dir.path, "",
                                    [] {
                                      int fd = open("/dev/full", O_WRONLY);
                                      dup2(fd, 1);
                                    });
      expect_reported(r, "No space left on device");
      r = run_process(YALOTOPNM_BIN, with(road.options, {"in.yalo", "/dev/full"}), dir.path);
      expect_reported(r, "No space left on device");
    }
    // Standard output closed.
    ProcessResult r =
        run_process(YALOTOPNM_BIN, with(road.options, {"in.yalo"}), dir.path, "", [] { close(1); });
    expect_reported(r, "Bad file descriptor");
    // Beyond a file-size limit, with an old file of that name: it stays as
    // it was, and no temporary file is left.
    const std::vector<unsigned char> old(100, 'x');
    dir.write("out.pnm", old);
    r = run_process(YALOTOPNM_BIN, with(road.options, {"in.yalo", "out.pnm"}), dir.path, "", [] {
      rlimit limit = {4096, 4096};
      setrlimit(RLIMIT_FSIZE, &limit);
    });
    expect_reported(r, "File too large");
    EXPECT_EQ(load(dir.file("out.pnm")), old);
    EXPECT_EQ(dir.files(), (std::vector<std::string>{"in.yalo", "out.pnm"}));
  }
}

// A good conversion puts the whole image in place of the old file, which
// keeps its permissions.
TEST(OutputFailures, AnOldFileIsReplacedWhole) {
  ScratchDir dir;
  dir.write("in.yalo", load(examples + "sample.yalo"));
  ProcessResult fresh = run_process(YALOTOPNM_BIN, {"in.yalo", "-"}, dir.path);
  ASSERT_EQ(fresh.status, 0);
  dir.write("out.pnm", std::vector<unsigned char>(10, 'x'));
  chmod(dir.file("out.pnm").c_str(), 0640);
  ProcessResult r = run_process(YALOTOPNM_BIN, {"in.yalo", "out.pnm"}, dir.path);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dir.read("out.pnm"), fresh.out);
  struct stat st;
  ASSERT_EQ(stat(dir.file("out.pnm").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(dir.files(), (std::vector<std::string>{"in.yalo", "out.pnm"}));
  // A file that cannot be written is refused as before, not replaced.
  chmod(dir.file("out.pnm").c_str(), 0440);
  if (geteuid() != 0) {
    r = run_process(YALOTOPNM_BIN, {"in.yalo", "out.pnm"}, dir.path);
    expect_reported(r, "Cannot open 'out.pnm': Permission denied");
  }
}

// Stopped by SIGTERM while it writes a large image, the converter leaves
// the old file as it was and no temporary file.
TEST(OutputFailures, StoppedWhileWritingLeavesTheOldFile) {
  ScratchDir dir;
  dir.write("in.yalo", load(std::string(REGRESSIONS_DIR) +
                            "/resource/photo-11585x11585-0-slices.yalo"));
  const std::vector<unsigned char> old(100, 'x');
  dir.write("out.ppm", old);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.path.c_str()) != 0)
      _exit(127);
    execl(YALOTOPNM_BIN, YALOTOPNM_BIN, "-1", "in.yalo", "out.ppm", (char *)nullptr);
    _exit(127);
  }
  // Once the temporary file is there, the image is being written.
  bool writing = false;
  for (int i = 0; i < 20000 && !writing; i++) {
    for (const std::string &f : dir.files())
      writing = writing || f.rfind(".out.ppm.", 0) == 0;
    if (!writing)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(writing);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the conversion ended before it was stopped";
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(load(dir.file("out.ppm")), old);
  EXPECT_EQ(dir.files(), (std::vector<std::string>{"in.yalo", "out.ppm"}));
}

// The encoder writes its file the same way.
TEST(OutputFailures, EncoderOutputIsWholeOrNothing) {
  ScratchDir dir;
  std::string pbm = "P4\n64 64\n";
  for (int i = 0; i < 64 * 8; i++)
    pbm += char(i * 37);
  dir.write("in.pbm", std::vector<unsigned char>(pbm.begin(), pbm.end()));
  const std::vector<unsigned char> old(100, 'x');
  dir.write("out.yalo", old);
  ProcessResult r = run_process(PNMTOYALO_BIN, {"in.pbm", "out.yalo"}, dir.path, "", [] {
    rlimit limit = {50, 50};
    setrlimit(RLIMIT_FSIZE, &limit);
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("*** File too large\n"), std::string::npos) << r.err;
  EXPECT_EQ(load(dir.file("out.yalo")), old);
  EXPECT_EQ(dir.files(), (std::vector<std::string>{"in.pbm", "out.yalo"}));
  if (access("/dev/full", W_OK) == 0) {
    r = run_process(PNMTOYALO_BIN, {"in.pbm", "/dev/full"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("*** No space left on device\n"), std::string::npos) << r.err;
  }
  r = run_process(PNMTOYALO_BIN, {"in.pbm", "out.yalo"}, dir.path);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(load(dir.file("out.yalo")), old);
}

}  // namespace
