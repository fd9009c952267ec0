/*
 * Answers route and interface questions over rtnetlink. Each public function opens a
 * netlink::RouteSocket, builds one request with start(), and hands socket run() a callback that
 * sees every reply message, whose attributes libmnl parses. read_link turns a link message into an
 * InterfaceInfo whose guid comes from interface_guid over the parsed name and hardware address.
 * best_interface_guid asks for the route to one address and then looks up that route's output
 * interface on the same socket. gateway_mac makes two dumps on one socket: the main table's
 * default route through the interface, then the neighbour entry for its gateway.
 */
#include <arpa/inet.h>
#include <linux/if.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>

#include "platform/netlink_linux.h"
#include "platform/routes.h"

namespace pomu::platform {

namespace {

// The namespace of our interface UUIDs (a random version-4 UUID, fixed forever: changing
// it would change every interface's GUID).
constexpr std::array<std::uint8_t, 16> kInterfaceNamespace = {
    0xad, 0x11, 0x68, 0x25, 0xf5, 0x3c, 0x4f, 0x72, 0x9d, 0x8e, 0xb9, 0xe6, 0x75, 0x1e, 0x0b, 0xc9};

// Fills `info` from an RTM_NEWLINK message.
void read_link(const nlmsghdr* message, InterfaceInfo& info) {
  // The ifinfomsg header comes first and the attributes follow it, which is why mnl_attr_parse
  // below skips sizeof(ifinfomsg) bytes.
  const auto* link = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(message));
  info.index = static_cast<std::uint32_t>(link->ifi_index);
  info.loopback = (link->ifi_flags & IFF_LOOPBACK) != 0;
  info.up = (link->ifi_flags & IFF_UP) != 0;
  // The lambda captures nothing, so it converts to the plain function pointer libmnl takes; the
  // InterfaceInfo reaches it through the data pointer. Returning MNL_CB_OK keeps the parse going
  // over every attribute.
  mnl_attr_parse(
      message, sizeof(ifinfomsg),
      [](const nlattr* attribute, void* data) -> int {
        auto& out = *static_cast<InterfaceInfo*>(data);
        const auto* payload = static_cast<const std::uint8_t*>(mnl_attr_get_payload(attribute));
        const auto length = mnl_attr_get_payload_len(attribute);
        switch (mnl_attr_get_type(attribute)) {
          case IFLA_IFNAME:
            // A name that fails string validation is skipped, so the name stays as it was, empty
            // for a fresh InterfaceInfo.
            if (mnl_attr_validate(attribute, MNL_TYPE_STRING) >= 0) {
              out.name = mnl_attr_get_str(attribute);
            }
            break;
          case IFLA_ADDRESS:
            // Copied at whatever length the attribute has. With no IFLA_ADDRESS, hardware stays
            // empty and the GUID is hashed over the name alone.
            out.hardware.assign(payload, payload + length);
            break;
          case IFLA_MTU:
            if (mnl_attr_validate(attribute, MNL_TYPE_U32) >= 0)
              out.mtu = mnl_attr_get_u32(attribute);
            break;
          default:
            break;
        }
        return MNL_CB_OK;
      },
      &info);
  // Runs after the parse, so the hash sees both the name and the hardware address.
  info.guid = interface_guid(info.name, info.hardware);
}

// The interface of this index, asked on `socket`.
Result<InterfaceInfo> interface_by_index(netlink::RouteSocket& socket, std::uint32_t index) {
  nlmsghdr* request = socket.start(RTM_GETLINK, NLM_F_ACK);
  auto* link = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(request, sizeof(ifinfomsg)));
  link->ifi_family = AF_UNSPEC;
  link->ifi_index = static_cast<int>(index);
  std::optional<InterfaceInfo> found;
  const int error = socket.run(request, [&](const nlmsghdr* message) {
    if (message->nlmsg_type != RTM_NEWLINK) return;
    // emplace resets `found` for each link message, so if several arrive the last one wins.
    read_link(message, found.emplace());
  });
  if (error != 0) return fail(os_error(error).context("interface lookup failed"));
  // run() succeeded but no link message came back; this is reported as ENODEV.
  if (!found) return fail(os_error(ENODEV).context("interface lookup failed"));
  return std::move(*found);
}

std::string dotted(Ipv4Address address) {
  return fmt::format("{}.{}.{}.{}", address[0], address[1], address[2], address[3]);
}

}  // namespace

std::string interface_guid(std::string_view name, std::span<const std::uint8_t> hardware) {
  // Sized for the largest digest. SHA-1 fills 20 bytes, of which the GUID uses the first 16.
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // This zero byte between the name and the hardware address keeps different splits apart. Without
  // it, name "ab" with hardware {'c'} would hash the same bytes as name "abc" with none; with it
  // they hash "ab\0c" and "abc\0".
  const std::uint8_t separator = 0;
  // Out of memory is the only way these fail; the process could not go on anyway.
  if (!context || EVP_DigestInit_ex(context, EVP_sha1(), nullptr) != 1 ||
      EVP_DigestUpdate(context, kInterfaceNamespace.data(), kInterfaceNamespace.size()) != 1 ||
      EVP_DigestUpdate(context, name.data(), name.size()) != 1 ||
      EVP_DigestUpdate(context, &separator, 1) != 1 ||
      EVP_DigestUpdate(context, hardware.data(), hardware.size()) != 1 ||
      EVP_DigestFinal_ex(context, digest.data(), &size) != 1) {
    std::abort();
  }
  EVP_MD_CTX_free(context);
  // Keeps the low nibble and sets the high nibble to 5. Example: 0xA7 becomes 0x57.
  digest[6] = static_cast<std::uint8_t>((digest[6] & 0x0F) | 0x50);  // version 5
  // Keeps the low six bits and sets the top two to binary 10. Example: 0xFF becomes 0xBF.
  digest[8] = static_cast<std::uint8_t>((digest[8] & 0x3F) | 0x80);  // RFC variant
  const auto* d = digest.data();
  // The doubled braces print as literal braces. The bytes are grouped 4-2-2-2-6, printed as
  // 8-4-4-4-12 hex digits.
  return fmt::format(
      "{{{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-"
      "{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}",
      d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11], d[12], d[13], d[14],
      d[15]);
}

Result<std::string> best_interface_guid(Ipv4Address address) {
  auto socket = netlink::RouteSocket::open();
  if (!socket) return fail(socket.error().context("interface lookup failed"));
  nlmsghdr* request = socket->start(RTM_GETROUTE, NLM_F_ACK);
  auto* route = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(request, sizeof(rtmsg)));
  route->rtm_family = AF_INET;
  // A full /32 destination with RTA_DST, and no dump flag, asks the kernel for the one route it
  // would choose for this address.
  route->rtm_dst_len = 32;
  mnl_attr_put(request, RTA_DST, address.size(), address.data());
  std::optional<std::uint32_t> index;
  const int error = socket->run(request, [&](const nlmsghdr* message) {
    if (message->nlmsg_type != RTM_NEWROUTE) return;
    mnl_attr_parse(
        message, sizeof(rtmsg),
        [](const nlattr* attribute, void* data) -> int {
          // If several RTA_OIF attributes appear, the last one read is kept.
          if (mnl_attr_get_type(attribute) == RTA_OIF &&
              mnl_attr_validate(attribute, MNL_TYPE_U32) >= 0) {
            *static_cast<std::optional<std::uint32_t>*>(data) = mnl_attr_get_u32(attribute);
          }
          return MNL_CB_OK;
        },
        &index);
  });
  // Here the system's error number goes into the message text rather than becoming a cause.
  if (error != 0) return fail(fmt::format("no route to {} (error {})", dotted(address), error));
  // A route reply without an output interface is reported like an unreachable network.
  if (!index) {
    return fail(fmt::format("no route to {} (error {})", dotted(address), ENETUNREACH));
  }
  // The same socket: the engine's network check asks every 3 s.
  auto info = interface_by_index(*socket, *index);
  // Errors from the interface lookup are passed on as they are, already carrying "interface lookup
  // failed".
  if (!info) return std::unexpected(std::move(info.error()));
  return info->guid;
}

Result<InterfaceInfo> interface_by_index(std::uint32_t index) {
  auto socket = netlink::RouteSocket::open();
  if (!socket) return fail(socket.error().context("interface lookup failed"));
  return interface_by_index(*socket, index);
}

Result<std::vector<InterfaceInfo>> list_interfaces() {
  auto socket = netlink::RouteSocket::open();
  // Unlike the lookup paths, a socket failure is returned without added context.
  if (!socket) return std::unexpected(std::move(socket.error()));
  nlmsghdr* request = socket->start(RTM_GETLINK, NLM_F_DUMP);
  auto* link = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(request, sizeof(ifinfomsg)));
  link->ifi_family = AF_UNSPEC;
  std::vector<InterfaceInfo> interfaces;
  const int error = socket->run(request, [&](const nlmsghdr* message) {
    if (message->nlmsg_type != RTM_NEWLINK) return;
    read_link(message, interfaces.emplace_back());
  });
  if (error != 0) return fail(os_error(error));
  // Sorted here so that callers get the interfaces by index whatever order the dump delivered.
  std::sort(interfaces.begin(), interfaces.end(),
            [](const auto& a, const auto& b) { return a.index < b.index; });
  return interfaces;
}

Result<std::optional<MacAddress>> gateway_mac(std::uint32_t index, bool ipv6) {
  const int family = ipv6 ? AF_INET6 : AF_INET;
  const std::size_t address_size = ipv6 ? 16 : 4;
  auto socket = netlink::RouteSocket::open();
  if (!socket) return std::unexpected(std::move(socket.error()));

  // Collects one route message's output interface and gateway, so they can be checked together
  // after the parse.
  struct Route {
    std::optional<std::uint32_t> oif;
    std::vector<std::uint8_t> gateway;
  };
  std::vector<std::uint8_t> gateway;
  nlmsghdr* request = socket->start(RTM_GETROUTE, NLM_F_DUMP);
  auto* route = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(request, sizeof(rtmsg)));
  route->rtm_family = static_cast<unsigned char>(family);
  int error = socket->run(request, [&](const nlmsghdr* message) {
    // Once a gateway is chosen, later route messages are ignored, so the first matching default
    // route wins.
    if (message->nlmsg_type != RTM_NEWROUTE || !gateway.empty()) return;
    const auto* entry = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(message));
    // A prefix length of 0 marks a default route. Only the main table counts, so routes in other
    // tables are never considered.
    if (entry->rtm_dst_len != 0 || entry->rtm_table != RT_TABLE_MAIN) return;
    Route parsed;
    mnl_attr_parse(
        message, sizeof(rtmsg),
        [](const nlattr* attribute, void* data) -> int {
          auto& out = *static_cast<Route*>(data);
          const auto* payload = static_cast<const std::uint8_t*>(mnl_attr_get_payload(attribute));
          if (mnl_attr_get_type(attribute) == RTA_OIF &&
              mnl_attr_validate(attribute, MNL_TYPE_U32) >= 0) {
            out.oif = mnl_attr_get_u32(attribute);
          } else if (mnl_attr_get_type(attribute) == RTA_GATEWAY) {
            out.gateway.assign(payload, payload + mnl_attr_get_payload_len(attribute));
          }
          return MNL_CB_OK;
        },
        &parsed);
    // An absent oif compares unequal to `index`. The size check demands 4 gateway bytes for IPv4
    // and 16 for IPv6.
    if (parsed.oif == index && parsed.gateway.size() == address_size) gateway = parsed.gateway;
  });
  if (error != 0) return fail(os_error(error));
  // A missing default route is a normal outcome, returned as an empty value rather than an error.
  if (gateway.empty()) return std::optional<MacAddress>();

  struct Neighbour {
    std::vector<std::uint8_t> address;
    std::vector<std::uint8_t> hardware;
  };
  std::optional<MacAddress> mac;
  request = socket->start(RTM_GETNEIGH, NLM_F_DUMP);
  auto* neighbour = static_cast<ndmsg*>(mnl_nlmsg_put_extra_header(request, sizeof(ndmsg)));
  neighbour->ndm_family = static_cast<std::uint8_t>(family);
  error = socket->run(request, [&](const nlmsghdr* message) {
    // After the first match every later neighbour message is skipped.
    if (message->nlmsg_type != RTM_NEWNEIGH || mac) return;
    const auto* entry = static_cast<const ndmsg*>(mnl_nlmsg_get_payload(message));
    if (static_cast<std::uint32_t>(entry->ndm_ifindex) != index) return;
    // Entries in any of these three states are skipped, even when they sit on the right interface.
    if (entry->ndm_state & (NUD_FAILED | NUD_INCOMPLETE | NUD_NOARP)) return;
    Neighbour parsed;
    mnl_attr_parse(
        message, sizeof(ndmsg),
        [](const nlattr* attribute, void* data) -> int {
          auto& out = *static_cast<Neighbour*>(data);
          const auto* payload = static_cast<const std::uint8_t*>(mnl_attr_get_payload(attribute));
          const auto length = mnl_attr_get_payload_len(attribute);
          if (mnl_attr_get_type(attribute) == NDA_DST)
            out.address.assign(payload, payload + length);
          if (mnl_attr_get_type(attribute) == NDA_LLADDR) {
            out.hardware.assign(payload, payload + length);
          }
          return MNL_CB_OK;
        },
        &parsed);
    // The gateway's address must match byte for byte, and only a 6-byte link-layer address is
    // taken as a MAC.
    if (parsed.address == gateway && parsed.hardware.size() == 6) {
      MacAddress found;
      std::memcpy(found.data(), parsed.hardware.data(), 6);
      mac = found;
    }
  });
  if (error != 0) return fail(os_error(error));
  return mac;
}

}  // namespace pomu::platform
