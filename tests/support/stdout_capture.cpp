/*
 * Swaps descriptor 1 for a temporary file and reads that file back, flushing stdio before each
 * switch or read so that buffered text lands on the right side.
 */
#include "tests/support/stdout_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

StdoutCapture::StdoutCapture() {
  fflush(stdout);
  char path[] = "/tmp/echoplume-stdout-XXXXXX";
  fileFd_ = mkstemp(path);
  // The nameless file lives on until its descriptors close.
  unlink(path);
  savedFd_ = dup(STDOUT_FILENO);
  dup2(fileFd_, STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture() {
  const std::string captured = Text();
  dup2(savedFd_, STDOUT_FILENO);
  // Failure messages written while capturing went into the file too.
  if (::testing::Test::HasFailure()) fprintf(stderr, "%s", captured.c_str());
  close(savedFd_);
  close(fileFd_);
}

std::string StdoutCapture::Text() {
  fflush(stdout);
  std::string text;
  char chunk[4096];
  ssize_t got;
  off_t offset = 0;
  // pread leaves alone the offset shared with descriptor 1, so later output still appends.
  while ((got = pread(fileFd_, chunk, sizeof chunk, offset)) > 0) {
    text.append(chunk, static_cast<size_t>(got));
    offset += got;
  }
  return text;
}

void StdoutCapture::Clear() {
  fflush(stdout);
  // Truncating does not move the offset; without the seek the next write would leave a gap of zero
  // bytes.
  if (ftruncate(fileFd_, 0) == 0) lseek(fileFd_, 0, SEEK_SET);
}
