#include "service/driver_download.h"

namespace pomu::service {

Result<std::vector<std::uint8_t>> download_driver_installer(const Settings&) {
  return fail("not built yet");
}

}  // namespace pomu::service
