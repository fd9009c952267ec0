#include "platform/udp_socket.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <string>

namespace pomu::platform {
namespace {

std::size_t read_limit(const std::string& path) {
  std::ifstream file(path);
  std::size_t value = 0;
  file >> value;
  return value;
}

struct BufferCase {
  const char* name;
  const char* limit_path;
  Result<std::size_t> (UdpSocket::*set)(std::size_t);
};

const BufferCase kBufferCases[] = {
    {"receive", "/proc/sys/net/core/rmem_max", &UdpSocket::set_receive_buffer},
    {"send", "/proc/sys/net/core/wmem_max", &UdpSocket::set_send_buffer},
};

// A size above the system's limit: privilege lifts the limit, and without it the caller
// learns how much it really got instead of believing it got what it asked for.
TEST(UdpSocketBuffers, PrivilegeLiftsTheSystemLimitAndTheGrantedSizeIsReported) {
  for (const auto& c : kBufferCases) {
    SCOPED_TRACE(c.name);
    const std::size_t limit = read_limit(c.limit_path);
    ASSERT_GT(limit, 0u);
    const std::size_t wanted = limit + (1 << 20);

    if (::geteuid() == 0) {
      auto socket = UdpSocket::create_ipv4();
      ASSERT_TRUE(socket);
      auto granted = ((*socket).*c.set)(wanted);
      ASSERT_TRUE(granted) << granted.error().message();
      EXPECT_EQ(*granted, wanted);
    }

    int result[2];
    ASSERT_EQ(::pipe(result), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::size_t granted = 0;
      if (::geteuid() != 0 || (::setresgid(65534, 65534, 65534) == 0 &&
                               ::setresuid(65534, 65534, 65534) == 0)) {
        auto socket = UdpSocket::create_ipv4();
        if (socket) {
          auto got = ((*socket).*c.set)(wanted);
          if (got) granted = *got;
        }
      }
      [[maybe_unused]] auto n = ::write(result[1], &granted, sizeof granted);
      ::_exit(0);
    }
    ::close(result[1]);
    std::size_t granted = 0;
    EXPECT_EQ(::read(result[0], &granted, sizeof granted),
              static_cast<ssize_t>(sizeof granted));
    ::close(result[0]);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(granted, limit) << "an unprivileged socket gets the limit, and says so";
  }
}

}  // namespace
}  // namespace pomu::platform
