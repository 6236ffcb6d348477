// Start-up pieces of the desktop program that need no window: the single
// default instance's lock, and the console's copy of standard output and
// standard error.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "app/process_output.h"
#include "app/single_instance.h"

namespace {

// Runs `body` in a child process; its exit status, and what it wrote to
// standard output and standard error.
struct ChildResult {
  // The raw status from waitpid, for ExitCode to decode; it is no exit code itself.
  int status = -1;
  std::string out;
  std::string err;
};

// Takes over `fd` and closes it. The loop ends at end of file, which a pipe reports only once no
// process holds its write end open.
std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, got);
  close(fd);
  return text;
}

// The body runs in a forked copy, so what it does to captured variables stays in the child;
// results come back only through the exit status, the two pipes or a file. A body that returns
// gives status 0.
ChildResult InChild(const std::function<void()>& body) {
  int out[2];
  int err[2];
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    close(out[0]);
    close(err[0]);
    body();
    // Leaves without exit handlers and without flushing stdio buffers copied from the parent,
    // which would otherwise repeat the test program's own pending output in the pipe.
    _exit(0);
  }
  // The parent's copies of the write ends must go first, or ReadAll would wait for an end of file
  // that never comes.
  close(out[1]);
  close(err[1]);
  ChildResult result;
  result.out = ReadAll(out[0]);
  result.err = ReadAll(err[0]);
  // Reaped only after reading: a child blocked on a full pipe could not end while the parent
  // waited for it.
  waitpid(child, &result.status, 0);
  return result;
}

int ExitCode(int status) {
  // A child ended by a signal gives -1, which no real exit code (0 to 255) equals.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class StartUp : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ =
        std::filesystem::temp_directory_path() / ("echoplume-start-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::filesystem::path folder_;
};

TEST_F(StartUp, OneProcessHoldsTheLockUntilItEnds) {
  const std::string path = folder_ / kInstanceMutexName;
  InstanceLock first;
  ASSERT_EQ(first.Acquire(path), InstanceLock::Result::kAcquired);
  // The child's exit code carries the Result of its attempt.
  const auto tryInChild = [&] {
    return ExitCode(InChild([&] {
                      InstanceLock second;
                      _exit(static_cast<int>(second.Acquire(path)));
                    }).status);
  };
  EXPECT_EQ(tryInChild(), static_cast<int>(InstanceLock::Result::kHeldElsewhere));
  first.Release();
  EXPECT_EQ(tryInChild(), static_cast<int>(InstanceLock::Result::kAcquired));

  // A holder that is killed leaves no lock behind.
  int ready[2];
  // The holder reports through this pipe, so the parent goes on only after the lock attempt was
  // made.
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    InstanceLock held;
    const char result = static_cast<char>(held.Acquire(path));
    [[maybe_unused]] const ssize_t written = write(ready[1], &result, 1);
    // Keeps `held` alive until the SIGKILL, so no destructor gets to release the lock.
    pause();
    _exit(0);
  }
  char result = -1;
  ASSERT_EQ(read(ready[0], &result, 1), 1);
  ASSERT_EQ(result, static_cast<char>(InstanceLock::Result::kAcquired));
  EXPECT_EQ(first.Acquire(path), InstanceLock::Result::kHeldElsewhere);
  kill(holder, SIGKILL);
  // kill only sends the signal; waiting until the holder has ended keeps the next Acquire from
  // racing with it.
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(first.Acquire(path), InstanceLock::Result::kAcquired);
}

TEST_F(StartUp, LockLivesInTheUsersRuntimeFolder) {
  setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);
  EXPECT_EQ(InstanceLockPath("M"), folder_ / "M");
  setenv("XDG_RUNTIME_DIR", (folder_ / "missing").c_str(), 1);
  const std::string fallback = InstanceLockPath("M");
  const std::string userRuntime = "/run/user/" + std::to_string(getuid()) + "/M";
  // Which fallback applies depends on the machine. For user 1000 it is /run/user/1000/M where that
  // folder exists, else M-1000 in the temporary folder.
  if (!std::filesystem::is_directory("/run/user/" + std::to_string(getuid()))) {
    setenv("TMPDIR", folder_.c_str(), 1);
    EXPECT_EQ(InstanceLockPath("M"), folder_ / ("M-" + std::to_string(getuid())));
    unsetenv("TMPDIR");
  } else {
    EXPECT_EQ(fallback, userRuntime);
  }
  unsetenv("XDG_RUNTIME_DIR");
}

// An instance that was killed leaves its socket file behind; the next holder
// of the lock listens there all the same.
TEST_F(StartUp, RaiseRequestsReachTheHolderAlsoOverALeftSocket) {
  int argc = 0;
  QCoreApplication application(argc, nullptr);
  const std::string path = InstanceSocketPath(folder_ / kInstanceMutexName);
  EXPECT_FALSE(AskToComeToTheFront(path));
  {
    // Bound but never listened on: close does not remove the socket's file, so the path exists
    // while connecting to it fails.
    const int left = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(left, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(left);
  }
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_FALSE(AskToComeToTheFront(path));

  int requests = 0;
  auto holder = std::make_unique<RaiseRequests>();
  ASSERT_TRUE(holder->Listen(path, [&] { ++requests; }));
  EXPECT_TRUE(AskToComeToTheFront(path));
  EXPECT_TRUE(AskToComeToTheFront(path));
  // The callbacks are counted as events are processed here; the deadline turns a lost request into
  // a failed expectation instead of a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (requests < 2 && std::chrono::steady_clock::now() < deadline) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
  }
  EXPECT_EQ(requests, 2);
  holder.reset();
  EXPECT_FALSE(AskToComeToTheFront(path));
}

// Everything written reaches the original streams and, line by line, the console.
TEST_F(StartUp, TeeCopiesBothStreamsOnAndToTheConsole) {
  const std::string linesFile = folder_ / "lines";
  const ChildResult child = InChild([&] {
    // Never deleted, so the callback can use both up to the end of the process.
    auto* lines = new std::ofstream(linesFile);
    auto* mutex = new std::mutex;
    if (!TeeOutput([=](std::string line) {
          std::lock_guard lock(*mutex);
          *lines << "[" << line << "]" << std::flush;
        })) {
      _exit(2);
    }
    printf("DPI = %d\n", 96);
    fprintf(stderr, "a warning\n");
    // Without a newline at the end, this last piece must still come through when EndProcess ends
    // the child.
    printf("Warning, could not disable process priority boost");
    EndProcess(7);
  });
  EXPECT_EQ(ExitCode(child.status), 7);
  EXPECT_EQ(child.out, "DPI = 96\nWarning, could not disable process priority boost");
  EXPECT_EQ(child.err, "a warning\n");
  std::ifstream file(linesFile);
  std::stringstream seen;
  seen << file.rdbuf();
  const std::string text = seen.str();
  // The brackets show where each piece began and ended, newline included. Each is searched for
  // separately, as the order between the two streams is not tested.
  EXPECT_NE(text.find("[DPI = 96\n]"), std::string::npos) << text;
  EXPECT_NE(text.find("[a warning\n]"), std::string::npos) << text;
  EXPECT_NE(text.find("[Warning, could not disable process priority boost]"), std::string::npos)
      << text;
}

}  // namespace
