/*
 * Starts a program with stdin from /dev/null and its stdout and stderr fed into two pipes, then
 * collects its output and exit status. spawn builds the child's environment from this process's
 * environment plus the requested changes, and searches the child's own PATH for a bare program
 * name. wait reads both pipes until each reaches end of file, then reaps the child and clears its
 * pid. A ChildProcess that was never waited for is killed and reaped when destroyed. run_program
 * chains spawn and wait.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include "platform/child_process.h"

extern char** environ;

namespace pomu::platform {
namespace {

// Marks the descriptor -1 after closing, so a second call does nothing and wait() can tell a
// finished pipe by its -1.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Entries without '=' are dropped, and the map keeps the last of any duplicate names and sorts the
// output by name. For example, PATH=/bin with changes {PATH: "/opt", HOME: none} gives "PATH=/opt"
// and no HOME entry.
std::vector<std::string> child_environment(const EnvChanges& changes) {
  std::map<std::string, std::string> values;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    values[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      values[name] = *value;
    } else {
      values.erase(name);
    }
  }
  std::vector<std::string> result;
  for (const auto& [name, value] : values) result.push_back(name + "=" + value);
  return result;
}

}  // namespace

Result<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv,
                                         const EnvChanges& env) {
  if (argv.empty()) return fail("no program to start");
  int out[2];
  int err[2];
  // O_CLOEXEC keeps the pipe ends out of this child and any other; adddup2 gives the child its own
  // copies as 1 and 2.
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(os_error(errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(out[0]);
    ::close(out[1]);
    return fail(os_error(error));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The child starts with no blocked signals and with default handlers for SIGTERM, SIGPIPE and
  // SIGINT, even where this process blocks or ignores them.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> arguments;
  // posix_spawn takes char* arrays; argv and environment_text outlive every spawn call, so these
  // pointers stay valid.
  for (const auto& a : argv) arguments.push_back(const_cast<char*>(a.c_str()));
  arguments.push_back(nullptr);
  const auto environment_text = child_environment(env);
  std::vector<char*> environment;
  for (const auto& e : environment_text) environment.push_back(const_cast<char*>(e.c_str()));
  environment.push_back(nullptr);

  // PATH lookup follows the child's environment, so a changed PATH applies to argv[0] too.
  pid_t pid = -1;
  int error = 0;
  {
    std::string path_value;
    for (const auto& e : environment_text) {
      if (e.starts_with("PATH=")) path_value = e.substr(5);
    }
    // A name with a slash is used as given, with no PATH search.
    if (argv[0].find('/') != std::string::npos) {
      error = posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, arguments.data(),
                          environment.data());
    } else {
      // As execvp does: an entry that holds no startable program (missing, not executable,
      // a directory) passes on to the next one.
      error = ENOENT;
      // An empty or missing PATH falls back to this fixed list.
      if (path_value.empty()) path_value = "/usr/local/bin:/usr/bin:/bin";
      for (std::string_view rest = path_value;;) {
        const auto colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        // An empty entry means the current directory: with PATH "::/bin", the first candidate is
        // "./prog".
        const std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + argv[0];
        if (::access(candidate.c_str(), X_OK) == 0) {
          error = posix_spawn(&pid, candidate.c_str(), &actions, &attributes, arguments.data(),
                              environment.data());
          // Success (0) or any other failure ends the search; if no candidate ever starts, error
          // stays ENOENT or the last skippable failure.
          if (error != ENOENT && error != EACCES && error != ENOTDIR) break;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
      }
    }
  }
  // The parent closes its write ends, so the pipes reach end of file once the child and its
  // descendants close theirs.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(out[1]);
  ::close(err[1]);
  if (error != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return fail(os_error(error).context(fmt::format("cannot start {}", argv[0])));
  }
  return ChildProcess(pid, out[0], err[0]);
}

// The moved-from object gets -1 everywhere, so its destructor neither closes nor kills.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)) {}

ChildProcess::~ChildProcess() {
  close_fd(out_);
  close_fd(err_);
  // A child that wait() never collected is killed and reaped here, leaving no zombie.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void ChildProcess::signal(int signal) {
  if (pid_ > 0) ::kill(pid_, signal);
}

Result<ChildExit> ChildProcess::wait() {
  if (pid_ <= 0) return fail("the child was already collected");
  ChildExit exit;
  // Both pipes are drained together, so a child blocked on a full stderr pipe cannot stall a read
  // that waits only on stdout.
  while (out_ >= 0 || err_ >= 0) {
    // A finished pipe is -1, which poll skips.
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? exit.out : exit.err).append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close_fd(i == 0 ? out_ : err_);
      }
    }
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return fail(os_error(errno));
  }
  // Cleared so a second wait() fails and the destructor kills nothing.
  pid_ = -1;
  // A status that is neither exit nor signal leaves both fields at their defaults.
  if (WIFEXITED(status)) {
    exit.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    exit.signal = WTERMSIG(status);
  }
  return exit;
}

Result<ChildExit> run_program(const std::vector<std::string>& argv, const EnvChanges& env) {
  auto child = ChildProcess::spawn(argv, env);
  if (!child) return fail(child.error());
  return child->wait();
}

// Reads the /proc/self/exe link.
Result<std::filesystem::path> current_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail(os_error(error.value()));
  return path;
}

}  // namespace pomu::platform
