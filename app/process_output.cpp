/*
 * Copies standard output and standard error to a callback as well as to where they went before.
 * Redirect puts a pipe in place of each stream, CopyStreams drains both pipes on the copier
 * thread, and HandOnLines splits what was read into lines for lineSink. EndProcess restores both
 * streams, so that the thread sees the end of its pipes, and joins it before _exit.
 */
#include "app/process_output.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

namespace {

struct TeeStream {
  int fd;             // 1 or 2
  int original = -1;  // where the stream went before
  int pipe = -1;      // read end
  std::string partial;
};

TeeStream streams[2] = {{STDOUT_FILENO, -1, -1, {}}, {STDERR_FILENO, -1, -1, {}}};
std::function<void(std::string)> lineSink;
std::thread copier;

// write may take only part of the data, so the rest is tried again; on an error other than EINTR
// it is dropped.
void WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t written = write(fd, data, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    length -= static_cast<size_t>(written);
  }
}

// With "ab\ncd" held, "ab\n" is handed on and "cd" waits for more, or goes too when `end` is set.
void HandOnLines(TeeStream& stream, bool end) {
  size_t start = 0;
  for (size_t newline; (newline = stream.partial.find('\n', start)) != std::string::npos;
       start = newline + 1) {
    lineSink(stream.partial.substr(start, newline + 1 - start));
  }
  stream.partial.erase(0, start);
  if (end && !stream.partial.empty()) {
    lineSink(std::move(stream.partial));
    stream.partial.clear();
  }
}

// Until both write ends are closed.
void CopyStreams() {
  pollfd fds[2] = {{streams[0].pipe, POLLIN, 0}, {streams[1].pipe, POLLIN, 0}};
  int open = 2;
  char buffer[4096];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got > 0) {
        WriteAll(streams[i].original, buffer, static_cast<size_t>(got));
        streams[i].partial.append(buffer, static_cast<size_t>(got));
      }
      HandOnLines(streams[i], got <= 0);
      if (got <= 0) {
        // poll passes over a negative descriptor.
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

bool Redirect(TeeStream& stream) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  // The minimum of 3 keeps the copy off the standard descriptors.
  stream.original = fcntl(stream.fd, F_DUPFD_CLOEXEC, 3);
  if (stream.original < 0 || dup2(ends[1], stream.fd) < 0) {
    close(ends[0]);
    close(ends[1]);
    return false;
  }
  // The stream's own descriptor is the write end from here on; this one left open would keep the
  // reader from ever seeing the end.
  close(ends[1]);
  stream.pipe = ends[0];
  return true;
}

// The stream goes where it went before; this closes the pipe's write end,
// and the copying thread passes on what is left, then sees the end.
void Restore(TeeStream& stream) {
  if (stream.original >= 0) dup2(stream.original, stream.fd);
}

}  // namespace

bool TeeOutput(std::function<void(std::string line)> line) {
  fflush(stdout);
  fflush(stderr);
  if (!Redirect(streams[0]) || !Redirect(streams[1])) {
    for (TeeStream& stream : streams) {
      Restore(stream);
      if (stream.original >= 0) close(stream.original);
      if (stream.pipe >= 0) close(stream.pipe);
      stream.original = stream.pipe = -1;
    }
    return false;
  }
  setvbuf(stdout, nullptr, _IONBF, 0);
  setvbuf(stderr, nullptr, _IONBF, 0);
  // Set before the thread starts, which reads it without a lock.
  lineSink = std::move(line);
  copier = std::thread(CopyStreams);
  return true;
}

void EndProcess(int code) {
  fflush(stdout);
  fflush(stderr);
  if (copier.joinable()) {
    Restore(streams[0]);
    Restore(streams[1]);
    copier.join();
  }
  _exit(code);
}
