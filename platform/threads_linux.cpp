#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "platform/threads.h"

namespace pomu::platform {
namespace {

// The kernel's struct sched_attr (glibc before 2.41 does not declare it).
struct SchedAttr {
  std::uint32_t size;
  std::uint32_t sched_policy;
  std::uint64_t sched_flags;
  std::int32_t sched_nice;
  std::uint32_t sched_priority;
  std::uint64_t sched_runtime;
  std::uint64_t sched_deadline;
  std::uint64_t sched_period;
};

constexpr auto kShortSliceNs = static_cast<std::uint64_t>(kFavouredSlice.count());

}  // namespace

Result<void> favour_wake_up_latency() {
  const auto tid = static_cast<id_t>(::gettid());
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, tid);
  if (nice == -1 && errno != 0) return fail(os_error(errno));
  SchedAttr attr{};
  attr.size = sizeof attr;
  attr.sched_policy = SCHED_OTHER;
  attr.sched_nice = nice;  // unchanged: the thread's share stays what it was
  attr.sched_runtime = kShortSliceNs;
  if (::syscall(SYS_sched_setattr, 0, &attr, 0u) != 0) return fail(os_error(errno));
  // Kernels before 6.12 accept the slice of a normal thread and ignore it.
  SchedAttr granted{};
  if (::syscall(SYS_sched_getattr, 0, &granted, static_cast<unsigned>(sizeof granted), 0u) != 0) {
    return fail(os_error(errno));
  }
  if (granted.sched_runtime != kShortSliceNs) return fail(os_error(ENOTSUP));
  return {};
}

void name_this_thread(const char* name) {
  char kept[16] = {};
  for (std::size_t i = 0; i + 1 < sizeof kept && name[i] != '\0'; ++i) kept[i] = name[i];
  (void)::pthread_setname_np(::pthread_self(), kept);
}

}  // namespace pomu::platform
