#pragma once

// A private folder and the files in it. The folder belongs to the program's user alone;
// every file is reached through the open folder and never through a symbolic link, so a
// folder or file that another user planted cannot redirect what the program reads, writes or
// appends to. Files are replaced whole: a crash or a full disk leaves the old file or the
// new one, never half of either.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pomu::platform {

class PrivateDir {
 public:
  // Creates the directory (and its parents) when missing and opens it. A directory that is
  // not a real one (a symbolic link, a file) is refused: the result then holds that error
  // and every file operation fails with it.
  static PrivateDir open(const std::filesystem::path& path);

  PrivateDir();
  PrivateDir(PrivateDir&& other) noexcept;
  PrivateDir& operator=(PrivateDir&& other) noexcept;
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  ~PrivateDir();

  const std::filesystem::path& path() const { return path_; }
  // Why the directory is unusable; none when it was opened.
  const std::optional<Error>& refused() const { return refused_; }

  // Makes the directory the program's user's alone: owner and group of the program, mode
  // 0700, its regular files 0600. Entries that are links are left alone (and never used);
  // temporary files of replacements that never finished are removed.
  Result<void> restrict_access() const;

  // The whole file; a link, a folder or a missing file is an error.
  Result<std::string> read(std::string_view name) const;
  // Replaces the file: a fresh file beside it (mode 0600) is written, flushed to disk and
  // renamed over the old one, then the directory is flushed.
  Result<void> replace(std::string_view name, std::string_view content) const;
  Result<void> remove(std::string_view name) const;
  // Opens the file for appending (created 0600 when missing); a link or anything but a
  // regular file is refused. The caller owns the stream.
  Result<std::FILE*> open_append(std::string_view name) const;
  // Size of a regular file; a link or a missing file is an error.
  Result<std::uintmax_t> size(std::string_view name) const;

 private:
  struct State;  // the open directory, defined by each system's source
  // The open directory, or why there is none.
  Result<const State*> opened() const;

  std::filesystem::path path_;
  std::unique_ptr<State> state_;
  std::optional<Error> refused_;
};

}  // namespace pomu::platform
