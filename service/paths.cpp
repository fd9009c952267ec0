/*
 * Finds the service's data directory and creates it for its owner alone.
 */
#include "service/paths.h"

#include <cstdlib>
#include <system_error>

namespace pomu::service {

std::filesystem::path data_dir() {
  const char* program_data = std::getenv("ProgramData");
  if (program_data != nullptr && *program_data != '\0') {
    return std::filesystem::path(program_data) / "Pomu";
  }
  return "/var/lib/pomu";
}

void ensure_data_dir() {
  const auto dir = data_dir();
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  // Replace sets the mode to exactly 0700, clearing group and other bits even on an existing
  // directory.
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ignored);
}

}  // namespace pomu::service
