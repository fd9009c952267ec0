// The packet-filter device exists only while the driver is registered on the machine.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "platform/control_device.h"
#include "platform/ndisrd/device.h"
#include "platform/ndisrd/ndisrd_abi.h"
#include "platform/ndisrd/registration.h"

namespace pomu::platform::ndisrd {
namespace {

// Checks that the registration file gates the packet-filter device. version_word packs "a.b.c" as
// the second field in bits 24–31, the third in bits 16–23 and the first in a 4-bit field from bit
// 12, so "15.255.255" is the largest text and "16.0.0" or "3.256.0" overflow. Wrong field counts,
// non-digits, empty fields, spaces and signs are rejected. A missing or malformed file makes
// registered_version and DeviceHandle::open fail with ENOENT.
TEST(DriverRegistration, VersionTextsBecomeTheVersionWord) {
  EXPECT_EQ(version_word("3.6.2"), kVersionWord);
  EXPECT_EQ(version_word("15.255.255"), (255u << 24) | (255u << 16) | (15u << 12));
  for (std::string_view bad :
       {"", "3.6", "3.6.2.1", "16.0.0", "3.256.0", "3.6.x", "3..2", " 3.6.2", "+3.6.2", "-3.6.2"}) {
    EXPECT_FALSE(version_word(bad)) << bad;
  }
}

class RegistrationFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("POMU_FILTER_BACKEND", "nfqueue", 1);
    auto made = TemporaryRegistration::create();
    ASSERT_TRUE(made) << made.error().chain();
    registration_.emplace(std::move(*made));
  }
  void TearDown() override { ::unsetenv("POMU_FILTER_BACKEND"); }
  void write(std::string_view text) { std::ofstream(registration_->path()) << text; }

  std::optional<TemporaryRegistration> registration_;
};

TEST_F(RegistrationFile, OverrideNamesTheFileInForceAndIsUndoneAfter) {
  const auto path = registration_->path();
  EXPECT_EQ(registration_path(), path);
  EXPECT_EQ(registered_version(), kVersionWord);
  // Destroying the TemporaryRegistration deletes its file and puts kRegistrationPath back in
  // force.
  registration_.reset();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(registration_path(), std::filesystem::path(kRegistrationPath));
}

TEST_F(RegistrationFile, WithoutARegistrationTheDeviceIsNotThere) {
  std::filesystem::remove(registration_->path());
  auto version = registered_version();
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error(), os_error(ENOENT));
  // Opening fails exactly as with no driver installed, whoever asks.
  auto device = DeviceHandle::open(kDevicePath);
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error(), os_error(ENOENT));
  EXPECT_FALSE(available());
}

TEST_F(RegistrationFile, OnlyAWellFormedRegistrationCounts) {
  // A case with no word must be rejected, and the device must then refuse to open. The second text
  // shows that comments, blank lines, spaces around key and value, CRLF endings and either key
  // order are tolerated: "3.7.1" gives (7<<24)|(1<<16)|(3<<12).
  struct Case {
    std::string_view text;
    std::optional<std::uint32_t> word;
  } cases[] = {
      {"device=NDISRD\nversion=3.6.2\n", kVersionWord},
      {"# comment\n\n  version = 3.7.1 \r\ndevice=NDISRD", (7u << 24) | (1u << 16) | (3u << 12)},
      {"device=NDISRD\n", std::nullopt},
      {"version=3.6.2\n", std::nullopt},
      {"device=ndisrd2\nversion=3.6.2\n", std::nullopt},
      {"device=NDISRD\nversion=3.6\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    write(c.text);
    auto version = registered_version();
    EXPECT_EQ(version.has_value(), c.word.has_value()) << c.text;
    if (version && c.word) {
      EXPECT_EQ(*version, *c.word) << c.text;
    }
    if (!c.word) {
      EXPECT_FALSE(DeviceHandle::open(kDevicePath)) << c.text;
    }
  }
}

}  // namespace
}  // namespace pomu::platform::ndisrd
