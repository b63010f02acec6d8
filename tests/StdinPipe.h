// Test helper: makes standard input a pipe that delivers the given bytes, for
// the lifetime of the object, and restores the old standard input afterwards.
#ifndef STDINPIPE_H
#define STDINPIPE_H

#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

class StdinPipe {
public:
  explicit StdinPipe(const std::vector<unsigned char> &data) : bytes(data) {
    int fds[2];
    if (pipe(fds) != 0)
      return;
    std::fflush(stdin);
    saved = dup(0);
    dup2(fds[0], 0);
    close(fds[0]);
    std::clearerr(stdin);
    int out = fds[1];
    // A writer of its own, so that data larger than the pipe's buffer works.
    writer = std::thread([this, out] {
      size_t done = 0;
      while (done < bytes.size()) {
        ssize_t n = ::write(out, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
          break;
        done += size_t(n);
      }
      close(out);
    });
  }
  explicit StdinPipe(const std::string &text) : StdinPipe(std::vector<unsigned char>(text.begin(), text.end())) {}
  ~StdinPipe() {
    if (saved < 0)
      return;
    // Whatever the test left unread is drained, so the writer ends and the
    // stdio buffer holds nothing from this pipe.
    while (std::fgetc(stdin) != EOF) {
    }
    writer.join();
    std::clearerr(stdin);
    dup2(saved, 0);
    close(saved);
  }
  bool ok() const { return saved >= 0; }
  StdinPipe(const StdinPipe &) = delete;
  StdinPipe &operator=(const StdinPipe &) = delete;

private:
  std::vector<unsigned char> bytes;
  int saved = -1;
  std::thread writer;
};

#endif
