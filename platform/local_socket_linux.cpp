#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/local_socket.h"
#include "platform/unique_fd_linux.h"

namespace pomu::platform {
namespace {

constexpr const char* kDefaultRunDir = "/run/pomu";
constexpr mode_t kRunDirMode = 0755;

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof address.sun_path) return fail(os_error(ENAMETOOLONG));
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

Result<UniqueFd> new_socket(int flags = 0) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0));
  if (!fd) return fail(os_error(errno));
  return fd;
}

// Milliseconds left until `deadline` for poll(), at least 0.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left.count());
}

// Waits until `fd` is ready for `events` or the deadline passes.
Result<void> wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, remaining_ms(deadline));
    if (ready > 0) return {};
    if (ready == 0) return fail("timed out");
    if (errno != EINTR) return fail(os_error(errno));
  }
}

// The run directory: root's (or ours), 0755 whatever the umask, so that every local user
// can reach the socket in it and nobody else can put a socket in its place.
Result<void> prepare_directory(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return fail(os_error(errno).context(fmt::format("cannot create {}", dir.string())));
  }
  // Opened without following a link, so the checks and the mode concern the same directory.
  const UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const int fd = dir_fd.get();
  if (fd < 0) {
    if (errno == ENOTDIR || errno == ELOOP) {
      return fail(fmt::format("{} is not a directory", dir.string()));
    }
    return fail(os_error(errno).context(fmt::format("cannot open {}", dir.string())));
  }
  struct stat info {};
  Result<void> result;
  if (::fstat(fd, &info) != 0) {
    result = fail(os_error(errno).context(fmt::format("cannot inspect {}", dir.string())));
  } else if (info.st_uid != ::geteuid() && info.st_uid != 0) {
    result = fail(fmt::format("{} belongs to another user", dir.string()));
  } else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    result = fail(fmt::format("{} is writable by other users", dir.string()));
  } else if (info.st_uid == ::geteuid() && (info.st_mode & 07777) != kRunDirMode &&
             ::fchmod(fd, kRunDirMode) != 0) {
    result = fail(os_error(errno).context(fmt::format("cannot open up {}", dir.string())));
  }
  return result;
}

// Removes a socket that no process serves any more; refuses to take over a live one.
Result<void> clear_stale_socket(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return fail(os_error(errno));
  }
  if (!S_ISSOCK(info.st_mode)) return fail(fmt::format("{} is not a socket", path.string()));
  if (LocalStream::connect(path)) {
    return fail(fmt::format("another process is serving {}", path.string()));
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(os_error(errno));
  return {};
}

}  // namespace

std::filesystem::path local_socket_dir() {
  const char* dir = std::getenv("POMU_RUN_DIR");
  return dir != nullptr && *dir != '\0' ? std::filesystem::path(dir) : kDefaultRunDir;
}

std::filesystem::path local_socket_path(std::string_view name) { return local_socket_dir() / name; }

// ---- LocalStream

struct LocalStream::State {
  UniqueFd fd;
};

Result<LocalStream> LocalStream::connect(const std::filesystem::path& path) {
  auto address = socket_address(path);
  if (!address) return fail(address.error());
  // Non-blocking for the connect alone: a server whose queue of waiting connections is full
  // is busy, and the client is told so at once (EAGAIN) instead of waiting for room. A
  // local stream connect never reports EINPROGRESS.
  auto fd = new_socket(SOCK_NONBLOCK);
  if (!fd) return fail(fd.error());
  while (::connect(fd->get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    if (errno != EINTR) return fail(os_error(errno));
  }
  const int flags = ::fcntl(fd->get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return fail(os_error(errno));
  }
  return LocalStream(std::make_unique<State>(State{std::move(*fd)}));
}

LocalStream::LocalStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
LocalStream::LocalStream(LocalStream&& other) noexcept = default;
LocalStream& LocalStream::operator=(LocalStream&& other) noexcept = default;
LocalStream::~LocalStream() = default;

Result<std::size_t> LocalStream::read(std::span<char> buffer, Deadline deadline) {
  for (;;) {
    if (deadline) {
      if (auto ready = wait_ready(fd_of(state_), POLLIN, *deadline); !ready)
        return fail(ready.error());
    }
    const ssize_t n =
        ::recv(fd_of(state_), buffer.data(), buffer.size(), deadline ? MSG_DONTWAIT : 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR && errno != EAGAIN) return fail(os_error(errno));
  }
}

Result<void> LocalStream::write_all(std::span<const char> data, Deadline deadline) {
  while (!data.empty()) {
    if (deadline) {
      if (auto ready = wait_ready(fd_of(state_), POLLOUT, *deadline); !ready)
        return fail(ready.error());
    }
    const ssize_t n = ::send(fd_of(state_), data.data(), data.size(),
                             MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0));
    if (n > 0) {
      data = data.subspan(static_cast<std::size_t>(n));
    } else if (n == 0) {
      return fail("write returned zero bytes");
    } else if (errno != EINTR && errno != EAGAIN) {
      return fail(os_error(errno));
    }
  }
  return {};
}

Result<std::optional<std::size_t>> LocalStream::try_read(std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::recv(fd_of(state_), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EAGAIN) return std::nullopt;
    if (errno != EINTR) return fail(os_error(errno));
  }
}

void LocalStream::shutdown_write() { ::shutdown(fd_of(state_), SHUT_WR); }

Result<std::uint32_t> LocalStream::peer_user() const {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd_of(state_), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    return fail(os_error(errno));
  }
  return static_cast<std::uint32_t>(credentials.uid);
}

Result<PeerCredentials> LocalStream::peer_credentials() const {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd_of(state_), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    return fail(os_error(errno));
  }
  PeerCredentials peer{.uid = credentials.uid, .gid = credentials.gid, .groups = {}};
  std::vector<gid_t> groups(64);
  for (int attempt = 0; attempt < 4; ++attempt) {
    socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd_of(state_), SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
      groups.resize(bytes / sizeof(gid_t));
      peer.groups.assign(groups.begin(), groups.end());
      break;
    }
    // ERANGE tells the size the list needs; anything else (an older kernel) leaves it empty.
    if (errno != ERANGE) break;
    groups.resize(bytes / sizeof(gid_t) + 1);
  }
  return peer;
}

// ---- LocalListener

struct LocalListener::State {
  UniqueFd fd;
  std::filesystem::path path;
  unsigned long inode = 0;

  // Closes the socket and removes its name, unless another listener has taken the name.
  ~State() {
    fd.reset();
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && static_cast<unsigned long>(info.st_ino) == inode) {
      ::unlink(path.c_str());
    }
  }
};

Result<LocalListener> LocalListener::listen(const std::filesystem::path& path) {
  auto address = socket_address(path);
  if (!address) return fail(address.error());
  if (auto dir = prepare_directory(path.parent_path()); !dir) return fail(dir.error());
  if (auto cleared = clear_stale_socket(path); !cleared) return fail(cleared.error());

  // The socket is made ready under a name of its own and then renamed into place, so its
  // name appears only once it accepts connections: a client that finds the name is never
  // refused by a socket that is still being set up.
  const auto building =
      path.parent_path() / fmt::format(".{}.{}", path.filename().string(), ::getpid());
  auto building_address = socket_address(building);
  if (!building_address) return fail(building_address.error());
  ::unlink(building.c_str());

  // Non-blocking, so that a wait set can take its clients without ever being stuck in an
  // accept; accept() waits by itself.
  auto fd = new_socket(SOCK_NONBLOCK);
  if (!fd) return fail(fd.error());
  if (::bind(fd->get(), reinterpret_cast<const sockaddr*>(&*building_address),
             sizeof *building_address) != 0) {
    return fail(os_error(errno));
  }
  // Every local user may connect, as every signed-in user may open the pipe. Until this
  // chmod the socket only has the (stricter) mode the umask left.
  struct stat info {};
  if (::chmod(building.c_str(), 0666) != 0 || ::listen(fd->get(), SOMAXCONN) != 0 ||
      ::stat(building.c_str(), &info) != 0 || ::rename(building.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(building.c_str());
    return fail(os_error(error));
  }
  auto state = std::make_unique<State>();
  state->fd = std::move(*fd);
  state->path = path;
  state->inode = static_cast<unsigned long>(info.st_ino);
  return LocalListener(std::move(state));
}

LocalListener::LocalListener(std::unique_ptr<State> state) : state_(std::move(state)) {}
LocalListener::LocalListener(LocalListener&& other) noexcept = default;
LocalListener& LocalListener::operator=(LocalListener&& other) noexcept = default;
LocalListener::~LocalListener() = default;

std::expected<LocalStream, LocalListener::AcceptError> LocalListener::accept() {
  for (;;) {
    auto next = try_accept();
    if (!next) return std::unexpected(std::move(next.error()));
    if (*next) return std::move(**next);
    pollfd entry{fd_of(state_), POLLIN, 0};
    if (::poll(&entry, 1, -1) < 0 && errno != EINTR) {
      return std::unexpected(AcceptError{false, os_error(errno)});
    }
  }
}

std::expected<std::optional<LocalStream>, LocalListener::AcceptError> LocalListener::try_accept() {
  for (;;) {
    UniqueFd fd(::accept4(fd_of(state_), nullptr, nullptr, SOCK_CLOEXEC));
    if (fd) {
      auto stream = std::make_unique<LocalStream::State>();
      stream->fd = std::move(fd);
      return LocalStream(std::move(stream));
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN) {
      // A listener that was shut down has no clients and never will: it reports a hang-up.
      pollfd entry{fd_of(state_), POLLIN, 0};
      if (::poll(&entry, 1, 0) == 1 && (entry.revents & (POLLHUP | POLLNVAL)) != 0) {
        return std::unexpected(AcceptError{true, os_error(EINVAL)});
      }
      return std::nullopt;
    }
    const bool fatal =
        error == EBADF || error == EINVAL || error == ENOTSOCK || error == EOPNOTSUPP;
    return std::unexpected(AcceptError{fatal, os_error(error)});
  }
}

void LocalListener::shutdown() { ::shutdown(fd_of(state_), SHUT_RDWR); }

// ---- LocalWaitSet

struct LocalWaitSet::State {
  UniqueFd epoll;
  std::array<epoll_event, 64> events{};
  std::vector<std::uint64_t> ready;
};

namespace {

Result<void> watch(int epoll_fd, int fd, std::uint64_t key) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP;
  event.data.u64 = key;
  if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) return fail(os_error(errno));
  return {};
}

}  // namespace

Result<LocalWaitSet> LocalWaitSet::create() {
  auto state = std::make_unique<State>();
  state->epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!state->epoll) return fail(os_error(errno));
  state->ready.reserve(state->events.size());
  return LocalWaitSet(std::move(state));
}

LocalWaitSet::LocalWaitSet(std::unique_ptr<State> state) : state_(std::move(state)) {}
LocalWaitSet::LocalWaitSet(LocalWaitSet&& other) noexcept = default;
LocalWaitSet& LocalWaitSet::operator=(LocalWaitSet&& other) noexcept = default;
LocalWaitSet::~LocalWaitSet() = default;

Result<void> LocalWaitSet::add(const LocalListener& listener, std::uint64_t key) {
  return watch(state_->epoll.get(), fd_of(listener.state_), key);
}

Result<void> LocalWaitSet::add(const LocalStream& stream, std::uint64_t key) {
  return watch(state_->epoll.get(), fd_of(stream.state_), key);
}

void LocalWaitSet::remove(const LocalStream& stream) {
  ::epoll_ctl(state_->epoll.get(), EPOLL_CTL_DEL, fd_of(stream.state_), nullptr);
}

Result<std::span<const std::uint64_t>> LocalWaitSet::wait(Deadline deadline) {
  state_->ready.clear();
  for (;;) {
    const int timeout = deadline ? remaining_ms(*deadline) : -1;
    const int n = ::epoll_wait(state_->epoll.get(), state_->events.data(),
                               static_cast<int>(state_->events.size()), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    for (int i = 0; i < n; ++i) state_->ready.push_back(state_->events[i].data.u64);
    return std::span<const std::uint64_t>(state_->ready);
  }
}

}  // namespace pomu::platform
