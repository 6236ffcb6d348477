// Captures what the code under test writes to standard output (printf and
// friends) by pointing file descriptor 1 at a temporary file. When the test
// has failed, what was captured (failure messages included) goes to stderr.
#pragma once

#include <string>

class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Everything written since construction (or the last Clear).
  std::string Text();
  void Clear();

 private:
  int savedFd_;
  int fileFd_;
};
