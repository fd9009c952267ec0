/*
 * Checks the IPv4 and IPv6 text parsers and the IPv6 writer against the system's inet_pton and
 * inet_ntop. Each text must be accepted exactly when the system accepts it, and to the same bytes.
 * parse_ip must take whatever either family takes. Written IPv6 text must equal the system's own
 * and must read back unchanged.
 */
#include "base/ip_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

namespace pomu {
namespace {

// The system's own parser is the reference: an address is taken here exactly when the
// system takes it, to the same bytes.
TEST(IpAddress, ParsesWhatTheSystemParses) {
  // The list mixes valid and invalid forms: leading zeros, octets past 255, too few or too many
  // parts, spaces, signs, empty text, doubled or stray colons, scope suffixes, brackets and dotted
  // IPv4 tails. The system decides which ones pass.
  const char* cases[] = {
      "0.0.0.0",
      "1.2.3.4",
      "255.255.255.255",
      "192.168.001.1",
      "01.2.3.4",
      "256.1.1.1",
      "1.2.3",
      "1.2.3.4.5",
      "1..2.3",
      "1.2.3.4 ",
      " 1.2.3.4",
      "+1.2.3.4",
      "1.2.3.-4",
      "",
      "1234.1.1.1",
      "::",
      "::1",
      "1::",
      "1:2:3:4:5:6:7:8",
      "1:2:3:4:5:6:7::8",
      "1::2::3",
      ":::",
      ":1::2",
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7",
      "fe80::1%eth0",
      "ABCD:ef01::",
      "12345::",
      "::ffff:192.0.2.1",
      "::192.0.2.1",
      "1:2:3:4:5:6:1.2.3.4",
      "1:2:3:4:5:6:7:1.2.3.4",
      "::ffff:01.2.3.4",
      "::ffff:1.2.3",
      "1.2.3.4::",
      "::g",
      "1:",
      ":",
      "[::1]",
      "2001:db8::7:0:0:1",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    Ipv4Address v4_reference;
    // inet_pton returns 1 only on success, so both 0 (bad text) and -1 count as a rejection.
    const bool v4_ok = inet_pton(AF_INET, text, v4_reference.octets.data()) == 1;
    const auto v4 = parse_ipv4(text);
    // ASSERT rather than EXPECT, so a disagreement ends the test before an empty result could be
    // dereferenced.
    ASSERT_EQ(v4.has_value(), v4_ok);
    if (v4) {
      EXPECT_EQ(*v4, v4_reference);
    }

    Ipv6Address v6_reference;
    const bool v6_ok = inet_pton(AF_INET6, text, v6_reference.octets.data()) == 1;
    const auto v6 = parse_ipv6(text);
    ASSERT_EQ(v6.has_value(), v6_ok);
    if (v6) {
      EXPECT_EQ(*v6, v6_reference);
    }

    const auto either = parse_ip(text);
    ASSERT_EQ(either.has_value(), v4_ok || v6_ok);
    if (v4_ok) {
      EXPECT_EQ(*either, IpAddress(v4_reference));
    }
    if (v6_ok) {
      EXPECT_EQ(*either, IpAddress(v6_reference));
    }
  }
}

// Written text reads back to the same address, and is the text the system writes.
TEST(IpAddress, TextReadsBackAsTheSystemWritesIt) {
  // The cases test where the writer puts the double colon: none for a lone zero group, the longer
  // of two zero runs, the first of two equal runs, and the IPv4-mapped form with its dotted tail.
  const char* cases[] = {"::",
                         "::1",
                         "1::",
                         "2001:db8::1",
                         "2001:db8:0:1:1:1:1:1",
                         "2001:0:0:1::1",
                         "fe80::1:0:0:0",
                         "::ffff:192.0.2.1",
                         "1:2:3:4:5:6:7:8"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    const auto v6 = parse_ipv6(text);
    ASSERT_TRUE(v6);
    char system[INET6_ADDRSTRLEN] = {};
    ASSERT_NE(inet_ntop(AF_INET6, v6->octets.data(), system, sizeof system), nullptr);
    EXPECT_EQ(fmt::format("{}", *v6), system);
    EXPECT_EQ(parse_ip(fmt::format("{}", IpAddress(*v6))), IpAddress(*v6));
  }
  EXPECT_EQ(fmt::format("{}", IpAddress(*parse_ipv4("10.0.0.255"))), "10.0.0.255");
}

}  // namespace
}  // namespace pomu
