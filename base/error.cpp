#include "base/error.h"

#include <cstring>

namespace pomu {

Error os_error(int code) {
  char buffer[256];
  // GNU strerror_r returns the message, which may or may not live in `buffer`.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return Error(fmt::format("{} (os error {})", text, code));
}

}  // namespace pomu
