#pragma once

// The local socket that stands in for the service's named pipe: a Unix stream socket named
// after the pipe in the service's run directory. One connection carries one exchange.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pomu::platform {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Who a local peer is: the user, group and supplementary groups it ran with when it
// connected, as the system checks that user's access to files.
struct PeerCredentials {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::vector<std::uint32_t> groups;
};

// $POMU_RUN_DIR when set, else /run/pomu.
std::filesystem::path local_socket_dir();

// The socket named `name` in local_socket_dir().
std::filesystem::path local_socket_path(std::string_view name);

// One connected stream; owns its descriptor.
class LocalStream {
 public:
  // Connects at once: a missing or unanswered socket is the system's error, no waiting.
  static Result<LocalStream> connect(const std::filesystem::path& path);

  LocalStream(LocalStream&& other) noexcept;
  LocalStream& operator=(LocalStream&& other) noexcept;
  LocalStream(const LocalStream&) = delete;
  LocalStream& operator=(const LocalStream&) = delete;
  ~LocalStream();

  // Reads what is available, up to buffer.size() bytes; 0 means the peer closed its end.
  // Past `deadline` the read fails with "timed out".
  Result<std::size_t> read(std::span<char> buffer, Deadline deadline = std::nullopt);

  // Writes all of `data`, continuing after partial writes. A peer that has gone is an
  // error, never a signal.
  Result<void> write_all(std::span<const char> data, Deadline deadline = std::nullopt);

  // Reads what has already arrived, without waiting: nullopt when nothing has, 0 when the
  // peer closed its end.
  Result<std::optional<std::size_t>> try_read(std::span<char> buffer);

  // Tells the peer that nothing more will be written (it reads end of stream).
  void shutdown_write();

  // The user the peer ran as when it connected.
  Result<std::uint32_t> peer_user() const;
  // Its user, group and supplementary groups then. Where the system cannot tell the
  // groups, the list is empty: fewer rights, never more.
  Result<PeerCredentials> peer_credentials() const;

 private:
  friend class LocalListener;
  friend class LocalWaitSet;
  struct State;  // the system's connection, defined by each system's source
  explicit LocalStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A listening socket at a path.
class LocalListener {
 public:
  // Prepares the directory (it must be a directory owned by us or root that no one else can
  // write to, so nobody else can put a socket in our place; one of ours gets mode 0755
  // whatever the umask, so every local user can reach the socket), replaces a stale socket
  // left by an ended process, refuses to take over one that another process still serves,
  // binds, opens the socket to every local user (0666) and listens.
  static Result<LocalListener> listen(const std::filesystem::path& path);

  LocalListener(LocalListener&& other) noexcept;
  LocalListener& operator=(LocalListener&& other) noexcept;
  LocalListener(const LocalListener&) = delete;
  LocalListener& operator=(const LocalListener&) = delete;
  // Closes the socket and removes its name, unless another listener has taken the name.
  ~LocalListener();

  // Waits for the next client. A failure is fatal when the listening socket itself is
  // unusable (also after shutdown()); otherwise it concerns one client or a passing
  // shortage (descriptors, memory) and the next accept() may succeed.
  struct AcceptError {
    bool fatal = false;
    Error error;
  };
  std::expected<LocalStream, AcceptError> accept();
  // The same without waiting: nullopt when no client is waiting.
  std::expected<std::optional<LocalStream>, AcceptError> try_accept();

  // Makes a waiting accept() (and every later one) fail; safe from any thread.
  void shutdown();

 private:
  friend class LocalWaitSet;
  struct State;  // the system's socket and its name, defined by each system's source
  explicit LocalListener(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Waits for many streams (and a listener) at once, without a thread for each: a key for
// every one that has something to read, has been closed by its peer or, for the listener,
// has a client waiting.
class LocalWaitSet {
 public:
  static Result<LocalWaitSet> create();

  LocalWaitSet(LocalWaitSet&& other) noexcept;
  LocalWaitSet& operator=(LocalWaitSet&& other) noexcept;
  LocalWaitSet(const LocalWaitSet&) = delete;
  LocalWaitSet& operator=(const LocalWaitSet&) = delete;
  ~LocalWaitSet();

  // Watches `listener` or `stream`, which must stay open until remove() (a stream) or the
  // end of the set; `key` names it in what wait() reports.
  Result<void> add(const LocalListener& listener, std::uint64_t key);
  Result<void> add(const LocalStream& stream, std::uint64_t key);
  void remove(const LocalStream& stream);

  // The keys of what is ready, at most a batch of them; none once `deadline` has passed.
  // The span lasts until the next wait().
  Result<std::span<const std::uint64_t>> wait(Deadline deadline);

 private:
  struct State;
  explicit LocalWaitSet(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace pomu::platform
