#pragma once

// Linux pieces of process inspection, apart for tests: how a Windows program run by
// Wine is found and mapped to the Unix file it runs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pomu::platform {

// True for the file names of Wine's loaders, the program a Wine process runs as.
bool is_wine_loader(std::string_view file_name);

// The Windows program path in a Wine process's arguments: the first argument, or the
// second when the first names a Wine loader itself.
std::optional<std::string> wine_program_argument(const std::vector<std::string>& arguments);

// Maps a program path as Wine saw it to a Unix path: drive paths ("C:\Games\a.exe")
// through the prefix's drive links (`prefix`/dosdevices/c:), Unix paths as they are,
// relative paths against the process's working folder `cwd`. None when the drive has
// no link or the path has a form Wine's processes do not use (UNC shares).
std::optional<std::string> map_wine_path(std::string_view program, const std::string& prefix,
                                         const std::string& cwd);

// When process `pid` started (clock ticks after boot, /proc/<pid>/stat): process_identity
// where the kernel has no pidfs.
std::optional<std::uint64_t> process_start_time(std::uint32_t pid);

}  // namespace pomu::platform
