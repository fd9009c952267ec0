#pragma once

// The game-folder search of setGamePath: breadth first from the chosen folder, five levels
// deep, at most 4000 folders read, symbolic links never followed.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pomu::service {

inline constexpr std::size_t kSearchLevels = 5;  // the chosen folder and four below it
inline constexpr std::size_t kSearchFolders = 4000;

inline constexpr const char* kDriveRootText =
    "드라이브 전체가 아니라\n게임이 설치된 폴더를 골라 주세요.";
inline constexpr const char* kNoFolderText = "폴더를 찾지 못했어요.";
inline constexpr const char* kFolderTooBigText =
    "폴더가 너무 커요.\n게임이 설치된 폴더를 골라 주세요.";
inline constexpr const char* kGameNotFoundText =
    "이 폴더에서 게임을 찾지 못했어요.\n게임이 설치된 폴더를 다시 골라 주세요.";

// Whether two names are equal with ASCII letters compared without case (other characters
// as they are; lengths must match).
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// The first file whose name (lossy UTF-8) is one of `programs` ignoring ASCII case, as its
// full path in lossy UTF-8; or the error with the player's text.
Result<std::string> find_game_program(const std::filesystem::path& folder,
                                      const std::vector<std::string>& programs);

// The chosen folder (an absolute path with a parent) resolved to its real path first, so
// that a folder chosen through a link, "..", or "//" gives the program's path as the
// system names its running process; then searched. A folder that cannot be resolved or is
// no folder is not found; one that resolves to the root is refused like the root itself.
Result<std::string> search_chosen_folder(const std::string& path,
                                         const std::vector<std::string>& programs);

}  // namespace pomu::service
