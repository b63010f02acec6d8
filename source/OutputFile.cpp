#include "OutputFile.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "GException.h"

static const char unit_file[] = "..\\source\\OutputFile.cpp";
// "Cannot open" keeps the place it has always been reported from.
static const char stream_file[] = "..\\source\\ByteStream.cpp";

// The temporary file a signal must remove, kept where a handler can reach
// it without allocating: one output at a time per process.
static char pending_path[4096];
static volatile std::sig_atomic_t pending = 0;

extern "C" void remove_pending_and_die(int sig) {
  if (pending)
    unlink(pending_path);
  std::signal(sig, SIG_DFL);
  raise(sig);
}

static void catch_stop_signals() {
  static bool installed = false;
  if (installed)
    return;
  installed = true;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction action, old;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = remove_pending_and_die;
    sigemptyset(&action.sa_mask);
    // A signal that was ignored when the program started stays ignored.
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
      sigaction(sig, &action, nullptr);
  }
}

// Whether name is written through a temporary file: a regular file that
// can be written, or a name not there yet.
static bool replaced_whole(const std::string &name) {
  if (name == "-")
    return false;
  struct stat st;
  if (lstat(name.c_str(), &st) != 0)
    return errno == ENOENT;
  return S_ISREG(st.st_mode) && access(name.c_str(), W_OK) == 0;
}

OutputFile::OutputFile(const char *name) : name(name) {
  // Beyond a file-size limit a write then fails with an error we report,
  // instead of the process being killed with the image cut short.
  std::signal(SIGXFSZ, SIG_IGN);
}

OutputFile::~OutputFile() { discard(); }

ByteStream &OutputFile::stream() {
  if (out)
    return *out;
  if (!replaced_whole(name)) {
    out.reset(new StdioByteStream(name.c_str(), "wb"));
    return *out;
  }
  const size_t slash = name.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : name.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  std::string path = folder + "." + base + ".XXXXXX";
  if (path.size() >= sizeof(pending_path)) {
    out.reset(new StdioByteStream(name.c_str(), "wb"));
    return *out;
  }
  // The new file gets the mode the old one had, or what creating it anew
  // would have given.
  struct stat st;
  mode_t mode;
  if (stat(name.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  catch_stop_signals();
  std::memcpy(pending_path, path.c_str(), path.size() + 1);
  sigset_t stop, old;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGHUP);
  // Between the file's creation and its registration no signal may leave it behind.
  sigprocmask(SIG_BLOCK, &stop, &old);
  const int fd = mkstemp(pending_path);
  const int error = errno;
  if (fd >= 0)
    pending = 1;
  sigprocmask(SIG_SETMASK, &old, nullptr);
  if (fd < 0)
    g_throw_format(stream_file, 234, "Cannot open '%s': %s", name.c_str(), std::strerror(error));
  temporary = pending_path;
  fchmod(fd, mode);
  std::FILE *file = fdopen(fd, "wb");
  if (!file) {
    const int e = errno;
    close(fd);
    discard();
    g_throw_format(stream_file, 234, "Cannot open '%s': %s", name.c_str(), std::strerror(e));
  }
  out.reset(new StdioByteStream(file));
  return *out;
}

void OutputFile::commit() {
  stream();
  out->flush();
  out->close();
  if (temporary.empty())
    return;
  if (std::rename(temporary.c_str(), name.c_str()) != 0) {
    const int e = errno;
    discard();
    G_THROW_AT(std::strerror(e), unit_file, __LINE__);
  }
  pending = 0;
  temporary.clear();
}

void OutputFile::discard() {
  if (out) {
    try {
      out->close();
    } catch (const GException &) {
      // The file goes anyway; the error that brought us here is reported.
    }
  }
  if (!temporary.empty()) {
    pending = 0;
    unlink(temporary.c_str());
    temporary.clear();
  }
}
