/*
 * Finds a game's program by file name below a chosen folder. search_chosen_folder resolves the
 * folder and refuses the root. find_game_program then walks it one level at a time, counts every
 * folder it opens against a limit, and returns the first name match.
 */
#include "service/game_search.h"

#include <system_error>

#include "base/utf8.h"

namespace pomu::service {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only A–Z are folded, so the bytes of multibyte UTF-8 characters must match exactly.
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

Result<std::string> find_game_program(const std::filesystem::path& folder,
                                      const std::vector<std::string>& programs) {
  namespace fs = std::filesystem;
  std::vector<fs::path> level{folder};
  std::size_t counted = 0;
  for (std::size_t depth = 0; depth < kSearchLevels && !level.empty(); ++depth) {
    std::vector<fs::path> next;
    for (const auto& dir : level) {
      // The count includes the starting folder and unreadable ones, so opening the 4001st folder
      // fails the whole search even if the game lies deeper.
      if (++counted > kSearchFolders) return fail(kFolderTooBigText);
      std::error_code error;
      fs::directory_iterator it(dir, error);
      // An unreadable folder is skipped instead of failing the search.
      if (error) continue;
      for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) break;
        std::error_code status_error;
        const auto status = it->symlink_status(status_error);
        // symlink_status reads the link itself, so links to folders or files are skipped, never
        // followed.
        if (status_error || fs::is_symlink(status)) continue;
        if (fs::is_directory(status)) {
          next.push_back(it->path());
          continue;
        }
        const std::string name = to_valid_utf8(it->path().filename().native());
        for (const auto& program : programs) {
          if (equal_ignoring_ascii_case(name, program)) {
            return to_valid_utf8(it->path().native());
          }
        }
      }
    }
    level = std::move(next);
  }
  return fail(kGameNotFoundText);
}

Result<std::string> search_chosen_folder(const std::string& path,
                                         const std::vector<std::string>& programs) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path folder = fs::canonical(path, error);
  if (error || !fs::is_directory(folder, error)) return fail(kNoFolderText);
  // A canonical path equal to its own root, such as "/", is refused.
  if (folder == folder.root_path()) return fail(kDriveRootText);
  return find_game_program(folder, programs);
}

}  // namespace pomu::service
