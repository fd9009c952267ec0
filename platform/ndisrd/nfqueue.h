#pragma once

// The nfqueue backend of the NDISRD stand-in (root): the machine's interfaces as adapters,
// diversion by nftables rules with the NFQUEUE target, injection through a TUN device.

#include <memory>

#include "base/error.h"

namespace pomu::platform::ndisrd {

class Device;

Result<std::unique_ptr<Device>> open_nfqueue();

}  // namespace pomu::platform::ndisrd
