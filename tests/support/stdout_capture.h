// Redirects the process's standard output (the file descriptor, so output of
// every thread and of C stdio) into a temporary file while it lives.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

class StdoutCapture {
 public:
  StdoutCapture() {
    char path[] = "/tmp/echoplume-stdout-XXXXXX";
    fd_ = mkstemp(path);
    unlink(path);
    fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    dup2(fd_, STDOUT_FILENO);
  }
  ~StdoutCapture() {
    fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    close(fd_);
  }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Everything written so far.
  std::string text() const {
    fflush(stdout);
    std::string text;
    char chunk[4096];
    ssize_t got;
    for (off_t at = 0; (got = pread(fd_, chunk, sizeof chunk, at)) > 0; at += got) {
      text.append(chunk, static_cast<size_t>(got));
    }
    return text;
  }

 private:
  int fd_;
  int saved_;
};
