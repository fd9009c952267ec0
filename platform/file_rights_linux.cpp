#include <linux/capability.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/file_rights.h"

namespace pomu::platform {
namespace {

bool is_this_process(const PeerCredentials& user) {
  if (user.uid != ::geteuid() || user.gid != ::getegid()) return false;
  const int count = ::getgroups(0, nullptr);
  if (count < 0) return false;
  std::vector<gid_t> own(static_cast<std::size_t>(count));
  if (::getgroups(count, own.data()) != count) return false;
  std::vector<std::uint32_t> wanted = user.groups;
  std::sort(own.begin(), own.end());
  std::sort(wanted.begin(), wanted.end());
  return std::equal(own.begin(), own.end(), wanted.begin(), wanted.end());
}

// Gives the calling thread, and only it, the user's file rights. The kernel keeps these
// per thread; the C library's setgroups would change every thread of the process, so the
// system calls are made directly.
Result<void> take_file_rights(const PeerCredentials& user) {
  const std::vector<gid_t> groups(user.groups.begin(), user.groups.end());
#ifdef SYS_setgroups32
  const long set_groups = SYS_setgroups32;
#else
  const long set_groups = SYS_setgroups;
#endif
  if (::syscall(set_groups, groups.size(), groups.data()) != 0) {
    return fail(os_error(errno).context("cannot take the user's groups"));
  }
  // setfsgid and setfsuid report no error; asking again tells what took effect.
  ::setfsgid(user.gid);
  ::setfsuid(user.uid);
  if (static_cast<std::uint32_t>(::setfsgid(static_cast<gid_t>(-1))) != user.gid ||
      static_cast<std::uint32_t>(::setfsuid(static_cast<uid_t>(-1))) != user.uid) {
    return fail("cannot take the user's file rights");
  }
  // The kernel drops the privileges that override file permissions when the file user
  // leaves root; dropping every effective one here also holds for a user that is root's
  // id under another name, or a process set up to keep them.
  __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) != 0) {
    return fail(os_error(errno).context("cannot read the thread's privileges"));
  }
  for (auto& part : data) part.effective = 0;
  if (::syscall(SYS_capset, &header, data) != 0) {
    return fail(os_error(errno).context("cannot drop the thread's privileges"));
  }
  return {};
}

}  // namespace

Result<void> run_with_file_rights(const PeerCredentials& user, const std::function<void()>& body) {
  if (is_this_process(user)) {
    body();
    return {};
  }
  Result<void> outcome;
  try {
    // The thread ends with the rights it took; no other work ever runs on it.
    std::thread worker([&] {
      outcome = take_file_rights(user);
      if (outcome) body();
    });
    worker.join();
  } catch (const std::system_error& error) {
    return fail(os_error(error.code().value()).context("cannot start a thread"));
  }
  return outcome;
}

}  // namespace pomu::platform
