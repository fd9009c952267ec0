/*
 * Tests the interface identifiers. interface_guid must turn an interface name and hardware address
 * into a fixed, brace-wrapped, version-5 UUID string. list_interfaces must report each interface
 * with exactly that value. The route to the loopback address must resolve to the loopback entry,
 * which interface_by_index also returns for its index.
 */
#include "platform/routes.h"

#include <gtest/gtest.h>

#include <regex>

namespace pomu::platform {
namespace {

TEST(InterfaceGuid, IsANameBasedUuidInRegistryForm) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> hardware;
    const char* guid;  // worked out independently (SHA-1 over namespace, name, NUL, MAC)
  };
  const Case cases[] = {
      {"eth0", {2, 0, 0, 0, 0, 1}, "{019551F1-18D9-5B67-839A-53F51E8CF151}"},
      {"tun0", {}, "{238F2492-FBFD-581F-8542-9E3297B874B5}"},
  };
  // Uppercase hex in 8-4-4-4-12 groups inside braces, with version nibble 5 and variant nibble 8
  // to B; 32 digits, 4 dashes and 2 braces make the 38 characters checked below.
  const std::regex form(
      R"(\{[0-9A-F]{8}-[0-9A-F]{4}-5[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\})");
  for (const auto& c : cases) {
    const auto guid = interface_guid(c.name, c.hardware);
    EXPECT_EQ(guid, c.guid) << c.name;
    EXPECT_EQ(guid.size(), 38u);
    EXPECT_TRUE(std::regex_match(guid, form)) << guid;
  }
}

TEST(InterfaceGuid, AnotherInterfaceGetsAnotherGuid) {
  const std::vector<std::uint8_t> mac = {2, 0, 0, 0, 0, 1};
  const std::vector<std::uint8_t> other_mac = {2, 0, 0, 0, 0, 2};
  const auto guid = interface_guid("eth0", mac);
  EXPECT_EQ(interface_guid("eth0", mac), guid);
  // Changing either the name or the hardware address must change the GUID, while the same pair
  // must give the same one.
  EXPECT_NE(interface_guid("eth1", mac), guid);
  EXPECT_NE(interface_guid("eth0", other_mac), guid);
  // The separator keeps name and address apart: "eth0" + "1..." is not "eth01" + "...".
  EXPECT_NE(interface_guid("eth", std::vector<std::uint8_t>{'0'}), interface_guid("eth0", {}));
}

TEST(Routes, LoopbackRouteNamesTheLoopbackInterface) {
  auto interfaces = list_interfaces();
  ASSERT_TRUE(interfaces) << interfaces.error().message();
  const InterfaceInfo* loopback = nullptr;
  for (const auto& info : *interfaces) {
    if (info.loopback) loopback = &info;
    EXPECT_EQ(info.guid, interface_guid(info.name, info.hardware)) << info.name;
  }
  ASSERT_NE(loopback, nullptr);

  auto guid = best_interface_guid({127, 0, 0, 1});
  ASSERT_TRUE(guid) << guid.error().message();
  EXPECT_EQ(*guid, loopback->guid);

  auto by_index = interface_by_index(loopback->index);
  ASSERT_TRUE(by_index) << by_index.error().message();
  EXPECT_EQ(by_index->guid, loopback->guid);
  EXPECT_EQ(by_index->name, loopback->name);
}

TEST(Routes, UnknownInterfaceIndexIsALookupFailure) {
  // An index far above any the test expects to be assigned; the failure must carry exactly one
  // underlying cause.
  auto info = interface_by_index(0x7FFFFFF0);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(), "interface lookup failed");
  ASSERT_EQ(info.error().causes().size(), 1u);
}

}  // namespace
}  // namespace pomu::platform
