#include "platform/ndisrd/nfqueue_tun_linux.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace pomu::platform::ndisrd::nfq {
namespace {

std::unexpected<Error> os_fail(int code) { return std::unexpected(os_error(code)); }

// Writes a value under /proc/sys (per network namespace: the calling thread's).
bool write_sysctl(const std::string& path, std::string_view value) {
  std::ofstream file(path);
  file << value;
  file.flush();
  return static_cast<bool>(file);
}

std::string src_valid_mark(const std::string& name) {
  return "/proc/sys/net/ipv4/conf/" + name + "/src_valid_mark";
}

}  // namespace

Result<UniqueFd> create_tun(const std::string& name) {
  UniqueFd tun(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (!tun) return os_fail(errno);
  ifreq request{};
  // Each write starts with a virtio-net header: it carries the GSO information of
  // coalesced TCP runs (tun_coalesce.h).
  request.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(tun.get(), TUNSETIFF, &request) < 0) return os_fail(errno);

  const std::string ipv4 = "/proc/sys/net/ipv4/conf/" + name + "/";
  // Injected packets come from remote hosts that route through another interface. The
  // kernel checks their reverse path with the larger of `all` and the TUN's own rp_filter:
  // the TUN's is 0, and where the host's `all` asks for a check, the lookup with the
  // packet's mark leads back through the TUN (the device's routing rule for its mark).
  write_sysctl(ipv4 + "rp_filter", "0");
  if (!write_sysctl(src_valid_mark(name), "1")) return fail("cannot set " + src_valid_mark(name));
  // No link-local address: nothing of ours should ever be routed out through the TUN.
  write_sysctl("/proc/sys/net/ipv6/conf/" + name + "/addr_gen_mode", "1");

  if (auto up = bring_up(name); !up) return std::unexpected(std::move(up.error()));
  UniqueFd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!control) return os_fail(errno);
  // Nothing reads what the stack sends into the TUN (consumed packets): no ring to hold it.
  request.ifr_qlen = 0;
  if (::ioctl(control.get(), SIOCSIFTXQLEN, &request) < 0) return os_fail(errno);
  return tun;
}

Result<bool> bring_up(const std::string& name) {
  UniqueFd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!control) return os_fail(errno);
  ifreq request{};
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(control.get(), SIOCGIFFLAGS, &request) < 0) return os_fail(errno);
  if (request.ifr_flags & IFF_UP) return false;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  if (::ioctl(control.get(), SIOCSIFFLAGS, &request) < 0) return os_fail(errno);
  return true;
}

Result<bool> keep_src_valid_mark(const std::string& name) {
  const std::string path = src_valid_mark(name);
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return os_fail(errno);
  char value = 0;
  if (::read(file.get(), &value, 1) != 1) return os_fail(errno != 0 ? errno : EIO);
  if (value == '1') return false;
  if (!write_sysctl(path, "1")) return fail("cannot set " + path);
  return true;
}

}  // namespace pomu::platform::ndisrd::nfq
