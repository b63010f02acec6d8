// Runs the converter as a child process in a scratch directory and collects
// everything a user would see: exit status, standard output, standard error
// and the files left behind.
#ifndef PROCESSRUNNER_H
#define PROCESSRUNNER_H

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

// A test fills a scratch directory, then gives its path to run_process, which forks, ties three
// pipes to the child's standard streams and loops on poll until both output pipes reach their end.
// The result carries the status and the captured text, while files the child leaves are read back
// through the directory object, whose destructor removes them. A status of -1 means that the pipes
// could not be made and no child ran.
struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

class ScratchDir {
public:
  ScratchDir() {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array,
    // not a string literal. If it fails, path is empty.
    char tmpl[] = "/tmp/yalotest-XXXXXX";
    const char *d = mkdtemp(tmpl);
    path = d ? d : "";
  }
  ~ScratchDir() {
    // The files go first because rmdir only removes an empty directory.
    for (const auto &f : files())
      std::remove((path + "/" + f).c_str());
    rmdir(path.c_str());
  }
  // A copy would delete the same directory a second time, while the other object may still be
  // using it.
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;

  std::string file(const std::string &name) const { return path + "/" + name; }
  void write(const std::string &name, const std::vector<unsigned char> &data) const {
    std::ofstream f(file(name), std::ios::binary);
    f.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
  }
  std::string read(const std::string &name) const {
    std::ifstream f(file(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    if (DIR *d = opendir(path.c_str())) {
      while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..")
          names.push_back(n);
      }
      closedir(d);
    }
    // readdir returns names in no fixed order; sorting lets a test compare the list with a literal
    // one.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string path;
};

// Runs program with args in dir, feeding input on standard input; setup,
// when given, runs in the child just before the program starts (to set a
// limit, or to point a standard stream elsewhere).
inline ProcessResult run_process(const std::string &program, const std::vector<std::string> &args,
                                 const std::string &dir, const std::string &input = "",
                                 const std::function<void()> &setup = nullptr) {
  ProcessResult res;
  std::signal(SIGPIPE, SIG_IGN);  // a child that stops reading early is not our death
  int in[2], out[2], err[2];
  if (pipe(in) || pipe(out) || pipe(err))
    return res;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
      close(fd);
    if (chdir(dir.c_str()) != 0)
      _exit(127);
    if (setup)
      setup();
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const auto &a : args)
      argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Feed and drain at the same time, so that neither side blocks on a full pipe.
  size_t fed = 0;
  if (input.empty()) {
    close(in[1]);
    in[1] = -1;
  } else {
    fcntl(in[1], F_SETFL, O_NONBLOCK);
  }
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    pollfd fds[3];
    int n = 0;
    int iout = -1, ierr = -1, iin = -1;
    if (out_open) {
      fds[n] = {out[0], POLLIN, 0};
      iout = n++;
    }
    if (err_open) {
      fds[n] = {err[0], POLLIN, 0};
      ierr = n++;
    }
    if (in[1] >= 0) {
      fds[n] = {in[1], POLLOUT, 0};
      iin = n++;
    }
    if (poll(fds, nfds_t(n), 60000) <= 0)
      break;
    char buf[65536];
    if (iout >= 0 && fds[iout].revents) {
      ssize_t k = ::read(out[0], buf, sizeof buf);
      if (k <= 0)
        out_open = false;
      else
        res.out.append(buf, size_t(k));
    }
    if (ierr >= 0 && fds[ierr].revents) {
      ssize_t k = ::read(err[0], buf, sizeof buf);
      if (k <= 0)
        err_open = false;
      else
        res.err.append(buf, size_t(k));
    }
    if (iin >= 0 && fds[iin].revents) {
      ssize_t k = fds[iin].revents & POLLOUT ? ::write(in[1], input.data() + fed, input.size() - fed) : -1;
      if (k > 0)
        fed += size_t(k);
      if (k <= 0 || fed == input.size()) {
        close(in[1]);
        in[1] = -1;
      }
    }
  }
  if (in[1] >= 0)
    close(in[1]);
  close(out[0]);
  close(err[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  res.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return res;
}

// The two-line report of an error caught at the program entry.
inline std::string error_report(const std::string &message, const std::string &unit, int line) {
  return "*** " + message + "\n*** (..\\source\\" + unit + ":" + std::to_string(line) +
         ") Exception while executing YALOTOPNM\n";
}

#endif
