#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace pomu::platform {

// The full path of the program file that process `pid` runs, as valid UTF-8 (invalid
// bytes become U+FFFD); none when the process does not exist or cannot be inspected.
// A Windows program run by Wine reports its own path mapped into the Wine prefix, not
// the path of the Wine loader. Process id 0 is none without asking the system.
std::optional<std::string> process_image_path(std::uint32_t pid);

// A value that names one process: two processes that ever held the same id have different
// values, so a value kept beside a process id tells whether the id still names that process
// (on Windows, the process's creation time). None when the process does not exist (or
// cannot be inspected).
std::optional<std::uint64_t> process_identity(std::uint32_t pid);

// process_identity for one caller that asks about the same few processes again and again.
// It holds a handle on up to 64 recent ones: while a process has not ended its id still
// names it, so asking again about a running one costs one cheap question (has it ended?)
// instead of opening it anew. Not thread-safe.
class ProcessIdentities {
 public:
  ProcessIdentities();
  ~ProcessIdentities();
  ProcessIdentities(const ProcessIdentities&) = delete;
  ProcessIdentities& operator=(const ProcessIdentities&) = delete;

  std::optional<std::uint64_t> of(std::uint32_t pid);

 private:
  struct Held;
  std::vector<Held> held_;  // most recent first
};

// One running process as the system's process list shows it.
struct ProcessEntry {
  std::string exe_name;  // file name of its program (a Wine program's own .exe name)
  std::uint32_t pid;
  // The full path of its program as process_image_path read it when the list was taken;
  // none when it could not be read then.
  std::optional<std::string> image_path;
};

// Every running process, in the system's order. A process whose program file cannot be
// read (a kernel thread) appears under the short name the kernel keeps for it.
Result<std::vector<ProcessEntry>> process_snapshot();

}  // namespace pomu::platform
