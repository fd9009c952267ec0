#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pomu::platform {

// The full path of the program file that process `pid` runs, as valid UTF-8 (invalid
// bytes become U+FFFD); none when the process does not exist or cannot be inspected.
// A Windows program run by Wine reports its own path mapped into the Wine prefix, not
// the path of the Wine loader. Process id 0 is none without asking the system.
std::optional<std::string> process_image_path(std::uint32_t pid);

}  // namespace pomu::platform
