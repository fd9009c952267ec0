#pragma once

// Whether a program file belongs to the chosen game: by its file name or by the folder
// it lies in. Paths use the Windows separator after normalisation ("/" becomes "\"), so
// Linux paths and Windows paths match by the same rules.

#include <string>
#include <string_view>
#include <vector>

namespace pomu::engine {

// Lower-cases UTF-8 text with the full Unicode mapping (İ becomes "i̇"), code point by
// code point: no context rule such as the final sigma, so that lower-casing commutes
// with joining texts and prefix tests stay sound. Bytes that are not valid UTF-8 are
// kept as they are.
std::string to_lower(std::string_view text);

// Trims Unicode white space at both ends.
std::string_view trim_white_space(std::string_view text);

// Trimmed, trailing "\" and "/" removed, "/" turned into "\", lower case.
std::string normalize_path(std::string_view text);

// Trimmed, lower case, a trailing ".exe" removed (when something precedes it or not:
// ".exe" alone becomes the empty name).
std::string normalize_exe_name(std::string_view text);

class GameMatcher {
 public:
  GameMatcher() = default;
  GameMatcher(const std::vector<std::string>& paths, const std::vector<std::string>& names);

  // True when the program at `image_path` belongs to the game: its file name (without
  // ".exe") is one of the names, or it lies in one of the folders, at any depth.
  bool matches(std::string_view image_path) const;

  const std::vector<std::string>& paths() const { return paths_; }
  const std::vector<std::string>& names() const { return names_; }

 private:
  std::vector<std::string> paths_;
  std::vector<std::string> names_;
};

}  // namespace pomu::engine
