#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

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

// How often a packet thread looks at the machine's load.
constexpr auto kLoadLook = std::chrono::seconds(1);

Result<void> set_own_slice(std::chrono::nanoseconds slice) {
  const auto tid = static_cast<id_t>(::gettid());
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, tid);
  if (nice == -1 && errno != 0) return fail(os_error(errno));
  SchedAttr attr{};
  attr.size = sizeof attr;
  attr.sched_policy = SCHED_OTHER;
  attr.sched_nice = nice;  // unchanged: the thread's share stays what it was
  attr.sched_runtime = static_cast<std::uint64_t>(slice.count());
  if (::syscall(SYS_sched_setattr, 0, &attr, 0u) != 0) return fail(os_error(errno));
  // Kernels before 6.12 accept the slice of a normal thread and ignore it.
  SchedAttr granted{};
  if (::syscall(SYS_sched_getattr, 0, &granted, static_cast<unsigned>(sizeof granted), 0u) != 0) {
    return fail(os_error(errno));
  }
  if (granted.sched_runtime != attr.sched_runtime) return fail(os_error(ENOTSUP));
  return {};
}

}  // namespace

Result<void> favour_wake_up_latency() { return set_own_slice(kFavouredSlice); }

Result<void> PacketThreadSlice::favour() {
  if (auto r = set_own_slice(kFavouredSlice); !r) return r;
  favoured_ = true;
  busy_ = false;
  last_look_ = std::chrono::steady_clock::now();
  const auto now_idle = idle();
  last_idle_ = now_idle ? now_idle->time : std::chrono::nanoseconds{0};
  return {};
}

void PacketThreadSlice::follow_load() {
  if (!favoured_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_look_ < kLoadLook) return;
  const auto now_idle = idle();
  if (!now_idle) return;
  const double idle_processors = std::chrono::duration<double>(now_idle->time - last_idle_) /
                                 std::chrono::duration<double>(now - last_look_);
  last_look_ = now;
  last_idle_ = now_idle->time;
  const bool busy = busy_after(busy_, idle_processors, now_idle->processors);
  if (busy != busy_ && set_own_slice(busy ? kBusySlice : kFavouredSlice)) busy_ = busy;
}

bool PacketThreadSlice::busy_after(bool was_busy, double idle_processors, int processors) {
  const double busy_below = processors > 1 ? 0.5 : 0.25;
  return was_busy ? idle_processors <= 2 * busy_below : idle_processors < busy_below;
}

std::optional<PacketThreadSlice::Idle> PacketThreadSlice::idle() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return std::nullopt;
  std::FILE* stat = std::fopen("/proc/stat", "re");
  if (stat == nullptr) return std::nullopt;
  const long hz = ::sysconf(_SC_CLK_TCK);
  unsigned long long ticks = 0;
  int processors = 0;
  char line[512];
  while (std::fgets(line, sizeof line, stat) != nullptr) {
    // "cpuN user nice system idle iowait ...", in clock ticks; a processor waiting for a disk
    // is as free as an idle one. Not the summary line ("cpu  ...") nor the lines after.
    if (std::strncmp(line, "cpu", 3) != 0 ||
        std::isdigit(static_cast<unsigned char>(line[3])) == 0) {
      continue;
    }
    unsigned cpu = 0;
    unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0;
    if (std::sscanf(line, "cpu%u %llu %llu %llu %llu %llu", &cpu, &user, &nice, &system, &idle,
                    &iowait) != 6) {
      continue;
    }
    if (cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &allowed)) continue;
    ticks += idle + iowait;
    ++processors;
  }
  std::fclose(stat);
  if (processors == 0 || hz <= 0) return std::nullopt;
  return Idle{std::chrono::nanoseconds(static_cast<std::int64_t>(ticks * (1'000'000'000ULL / hz))),
              processors};
}

void name_this_thread(const char* name) {
  char kept[16] = {};
  for (std::size_t i = 0; i + 1 < sizeof kept && name[i] != '\0'; ++i) kept[i] = name[i];
  (void)::pthread_setname_np(::pthread_self(), kept);
}

}  // namespace pomu::platform
