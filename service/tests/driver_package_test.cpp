// The driver package the build produces is the one the service pins.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <sstream>

#include "platform/child_process.h"
#include "service/settings.h"

namespace pomu::service {
namespace {

std::string file_text(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(DriverPackage, BuiltPackageHasThePinnedDigest) {
  const std::string bytes = file_text(POMU_DRIVER_PACKAGE);
  ASSERT_FALSE(bytes.empty()) << POMU_DRIVER_PACKAGE;
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::string hex;
  for (unsigned char byte : digest) hex += fmt::format("{:02x}", byte);
  EXPECT_EQ(hex, default_settings().driver_sha256)
      << "the package changed: pin its new digest in service/settings.cpp";
}

TEST(DriverPackage, RegistersTheDeviceAndLoadsTheQueueModules) {
  auto listing = platform::run_program({"dpkg-deb", "--contents", POMU_DRIVER_PACKAGE});
  ASSERT_TRUE(listing);
  EXPECT_NE(listing->out.find("./etc/pomu/filter-driver.conf"), std::string::npos) << listing->out;
  EXPECT_NE(listing->out.find("./usr/lib/modules-load.d/pomu-filter-driver.conf"),
            std::string::npos);
  auto depends = platform::run_program(
      {"dpkg-deb", "--field", POMU_DRIVER_PACKAGE, "Package", "Version", "Depends"});
  ASSERT_TRUE(depends);
  EXPECT_EQ(depends->out,
            "Package: pomu-filter-driver\nVersion: 3.6.2\nDepends: iptables, iproute2\n");
  auto modules = platform::run_program(
      {"sh", "-c",
       fmt::format("dpkg-deb --fsys-tarfile '{}' | tar -xOf - "
                   "./usr/lib/modules-load.d/pomu-filter-driver.conf | grep -v '^#'",
                   POMU_DRIVER_PACKAGE)});
  ASSERT_TRUE(modules);
  EXPECT_EQ(modules->out, "nfnetlink_queue\nxt_NFQUEUE\n");
}

}  // namespace
}  // namespace pomu::service
