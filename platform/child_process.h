#pragma once

// Starting another program and collecting its output: the service manager's own tool
// (systemctl) for the install verbs, and test programs.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace pomu::platform {

struct ChildExit {
  int code = -1;    // exit code, -1 when a signal ended the child
  int signal = 0;   // the ending signal, 0 when it exited
  std::string out;  // everything it wrote to standard output
  std::string err;  // and to standard error
};

// Environment changes for the child: a name with a value sets it, without one removes it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

class ChildProcess {
 public:
  // Starts argv[0] (searched on PATH when it has no slash) with the caller's environment
  // changed by `env`, standard input empty and both outputs captured. The child starts
  // with no blocked signals whatever the caller blocks.
  static Result<ChildProcess> spawn(const std::vector<std::string>& argv,
                                    const EnvChanges& env = {});

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills and reaps a child nobody waited for.
  ~ChildProcess();

  int pid() const { return pid_; }
  // Sends `signal` to the child.
  void signal(int signal);
  // Reads both outputs to their end and waits for the child.
  Result<ChildExit> wait();

 private:
  ChildProcess(int pid, int out, int err) : pid_(pid), out_(out), err_(err) {}
  int pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

// spawn() and wait() in one.
Result<ChildExit> run_program(const std::vector<std::string>& argv, const EnvChanges& env = {});

// The full path of the running program.
Result<std::filesystem::path> current_executable();

}  // namespace pomu::platform
