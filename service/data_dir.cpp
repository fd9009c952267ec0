/*
 * Picks the service's data directory from the ProgramData environment variable, and falls back to
 * a fixed Unix path otherwise.
 */
#include "service/data_dir.h"

#include <cstdlib>

namespace pomu::service {

std::filesystem::path data_dir_path() {
  const char* program_data = std::getenv("ProgramData");
  if (program_data != nullptr && *program_data != '\0') {
    return std::filesystem::path(program_data) / "Pomu";
  }
  return "/var/lib/pomu";
}

}  // namespace pomu::service
