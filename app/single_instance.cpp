/*
 * Lets one process per user hold an flock, and lets later ones reach it through a Unix socket
 * whose path derives from the lock's. The holder takes the lock before it listens, since listening
 * removes whatever socket file is at the path. A later process only connects and closes: no bytes
 * are exchanged, the connection itself is the request. The holder's notifier then accepts it,
 * compares user ids and runs the callback.
 */
#include "app/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {
constexpr int kPendingRequests = 4;

bool IsFolder(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// False when the path does not fit a socket address.
bool SocketAddress(const std::string& path, sockaddr_un* address) {
  *address = {};
  address->sun_family = AF_UNIX;
  // A path that exactly fills the array is refused too, which leaves room for the ending zero: in
  // 108 bytes, 107 characters fit.
  if (path.size() >= sizeof address->sun_path) return false;
  memcpy(address->sun_path, path.c_str(), path.size());
  return true;
}

bool FromThisUser(int connection) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == getuid();
}
}  // namespace

std::string InstanceLockPath(const std::string& name) {
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime && IsFolder(runtime)) return std::string(runtime) + "/" + name;
  const std::string userRuntime = "/run/user/" + std::to_string(getuid());
  if (IsFolder(userRuntime)) return userRuntime + "/" + name;
  const char* temp = getenv("TMPDIR");
  const std::string folder = temp && *temp ? temp : "/tmp";
  // The temporary folder may be shared, so the user id keeps users apart: name X for user 1000
  // gives /tmp/X-1000.
  return folder + "/" + name + "-" + std::to_string(getuid());
}

InstanceLock::Result InstanceLock::Acquire(const std::string& path) {
  // An flock belongs to one open of the file, so a second open here would be blocked by this
  // object's own lock.
  Release();
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno == EACCES ? Result::kHeldElsewhere : Result::kUnavailable;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved because close may overwrite errno.
    const int error = errno;
    close(fd);
    return error == EWOULDBLOCK ? Result::kHeldElsewhere : Result::kUnavailable;
  }
  fd_ = fd;
  return Result::kAcquired;
}

void InstanceLock::Release() {
  if (fd_ < 0) return;
  close(fd_);
  fd_ = -1;
}

std::string InstanceSocketPath(const std::string& lockPath) {
  return lockPath + ".socket";
}

RaiseRequests::RaiseRequests() = default;

RaiseRequests::~RaiseRequests() {
  // The notifier goes before the descriptor it watches is closed.
  notifier_.reset();
  if (fd_ >= 0) close(fd_);
}

bool RaiseRequests::Listen(const std::string& path, std::function<void()> onRequest) {
  sockaddr_un address;
  if (fd_ >= 0 || !SocketAddress(path, &address)) return false;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  // bind fails on an existing file, even one that no process listens on any more.
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, kPendingRequests) != 0) {
    close(fd);
    return false;
  }
  fd_ = fd;
  onRequest_ = std::move(onRequest);
  notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { Accept(); });
  return true;
}

void RaiseRequests::Accept() {
  const int connection = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (connection < 0) return;
  const bool ours = FromThisUser(connection);
  close(connection);
  if (ours) onRequest_();
}

bool AskToComeToTheFront(const std::string& path) {
  sockaddr_un address;
  if (!SocketAddress(path, &address)) return false;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Success means the connection is queued; the holder may not have accepted it yet.
  const bool asked = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return asked;
}
