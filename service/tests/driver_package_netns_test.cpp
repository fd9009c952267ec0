// The real driver package, downloaded from the test backend against the pinned digest and
// installed with dpkg into a scratch root: the packet-filter device then opens and answers
// GET_VERSION with 3.6.2; once the package is removed it is gone again.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "platform/child_process.h"
#include "platform/control_device.h"
#include "platform/ndisrd/ndisrd_abi.h"
#include "platform/ndisrd/registration.h"
#include "service/driver_download.h"
#include "service/tests/backend_fixture.h"

namespace pomu::service {
namespace {

namespace abi = platform::ndisrd;

Result<std::uint32_t> device_version() {
  auto device = platform::DeviceHandle::open(abi::kDevicePath);
  if (!device) return std::unexpected(std::move(device.error()));
  std::uint32_t word = abi::kVersionQuery;
  auto done = device->control(abi::kGetVersion,
                              std::span(reinterpret_cast<const std::uint8_t*>(&word), sizeof word),
                              std::span(reinterpret_cast<std::uint8_t*>(&word), sizeof word));
  if (!done) return std::unexpected(std::move(done.error()));
  return word;
}

TEST(DriverPackageInstall, InstalledPackageMakesTheDeviceAnswer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (netfilter queue)";
  // A network namespace of our own, so that opening the device touches nothing outside.
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
  auto up = platform::run_program({"ip", "link", "set", "lo", "up"});
  ASSERT_TRUE(up && up->code == 0);
  ::setenv("POMU_FILTER_BACKEND", "nfqueue", 1);

  auto backend = testing::TestBackend::start({"--driver-package", POMU_DRIVER_PACKAGE});
  ASSERT_TRUE(backend);
  const auto root = backend->dir() / "root";
  const std::string registration = (root / "etc/pomu/filter-driver.conf").string();
  ::setenv(abi::kRegistrationVariable, registration.c_str(), 1);

  // Not installed yet: exactly as with no driver.
  EXPECT_EQ(device_version().error(), os_error(ENOENT));

  Settings settings = backend->settings();
  settings.driver_sha256 = default_settings().driver_sha256;  // the release package's
  auto package = download_driver_installer(settings);
  ASSERT_TRUE(package) << package.error().chain();
  const auto file = backend->dir() / "pomu-filter-driver.deb";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(package->data()),
             static_cast<std::streamsize>(package->size()));

  const platform::EnvChanges env = {{"POMU_DPKG_ROOT", root.string()}};
  auto installed =
      platform::run_program({"testbed/backend/dpkg-scratch-root", "-i", file.string()}, env);
  ASSERT_TRUE(installed);
  ASSERT_EQ(installed->code, 0) << installed->out << installed->err;

  auto version = device_version();
  ASSERT_TRUE(version) << version.error().chain();
  EXPECT_EQ(*version, abi::kVersionWord);  // 3.6.2
  EXPECT_EQ(abi::version_word("3.6.2"), *version);

  auto removed =
      platform::run_program({"testbed/backend/dpkg-scratch-root", "-r", "pomu-filter-driver"}, env);
  ASSERT_TRUE(removed);
  ASSERT_EQ(removed->code, 0) << removed->err;
  EXPECT_EQ(device_version().error(), os_error(ENOENT));
}

}  // namespace
}  // namespace pomu::service
