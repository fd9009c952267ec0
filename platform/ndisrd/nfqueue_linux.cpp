#include <cerrno>

#include "platform/ndisrd/device.h"
#include "platform/ndisrd/nfqueue.h"

namespace pomu::platform::ndisrd {

Result<std::unique_ptr<Device>> open_nfqueue() { return fail(os_error(ENOSYS)); }

}  // namespace pomu::platform::ndisrd
