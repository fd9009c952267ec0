#pragma once

// Text from bytes the system hands over without promising UTF-8: adapter names from the
// packet-filter device, program paths from /proc.

#include <string>
#include <string_view>

namespace pomu::platform {

// `bytes` as UTF-8 with every ill-formed sequence replaced by U+FFFD, one replacement per
// maximal invalid subpart (the Unicode standard's recommended practice, which lossy
// decoders commonly follow). Overlong forms, surrogates and code points above U+10FFFF
// are ill-formed.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace pomu::platform
