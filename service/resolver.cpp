#include "service/resolver.h"

namespace pomu::service {

Result<std::vector<SocketAddress>> resolve_host(std::string_view, const Settings&) {
  return fail("not built yet");
}

}  // namespace pomu::service
