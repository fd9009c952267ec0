/*
 * Registers the program with systemd. Install writes the unit file atomically, reloads systemd,
 * then enables and starts the unit. Uninstall stops the unit, polls its state, disables it,
 * deletes the file and reloads again. Each systemctl call runs as a child program, and
 * systemctl_checked turns a non-zero exit into an error that carries its standard error.
 */
#include "service/service_control.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <vector>

#include "ipc/pipe_server.h"
#include "platform/child_process.h"

namespace pomu::service {
namespace {

// The unit's file name, shared by writing, enabling, stopping, polling and removing.
const std::string kUnitName = std::string(kServiceName) + ".service";

// The service's share of descriptors and tasks (threads and child processes). The pipe
// server's bounds take the larger part; the rest is room for the engine, the backend
// client, the driver installer and the programs they run.
constexpr std::size_t kUnitFileLimit = 4'096;
constexpr std::size_t kUnitTasksMax = 512;
// The build fails if the pipe server's bounds plus the reserve outgrow these limits, so raising
// the ipc bounds means raising these too.
static_assert(ipc::kMaxWaiting + ipc::kMaxAnswering + 1'024 <= kUnitFileLimit);
static_assert(ipc::kMaxHandlers + 256 <= kUnitTasksMax);

// ExecStart= takes C-style quoting; '%' starts a specifier and '$' a variable, so both
// are doubled.
std::string quote_for_unit(const std::string& text) {
  // For example, /opt/50%/pomu is written as "/opt/50%%/pomu", quotes included, so a path with
  // spaces stays one argument.
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '%':
        out += "%%";
        break;
      case '$':
        out += "$$";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

Result<platform::ChildExit> systemctl(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{"systemctl"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return platform::run_program(argv);
}

// Runs systemctl and turns a non-zero exit into an error that carries its message.
Result<platform::ChildExit> systemctl_checked(const std::vector<std::string>& arguments) {
  auto exit = systemctl(arguments);
  if (!exit) return exit;
  if (exit->code != 0) {
    std::string command = "systemctl";
    for (const auto& a : arguments) command += " " + a;
    std::string detail = exit->err;
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
    // A child ended by a signal is reported by its signal number, otherwise by its exit code.
    std::string message = exit->signal != 0
                              ? fmt::format("{} was ended by signal {}", command, exit->signal)
                              : fmt::format("{} failed with exit code {}", command, exit->code);
    if (detail.empty()) return fail(message);
    return fail(Error(std::move(message), {std::move(detail)}));
  }
  return exit;
}

// Replaces `path` with `text` in one step, so a unit is never read half written.
Result<void> write_file_atomically(const std::filesystem::path& path, const std::string& text) {
  // The temporary file sits beside the target, so the rename stays in one directory.
  const auto temporary = path.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return fail(os_error(errno));
    out << text;
    out.flush();
    // The flush and this check catch a write error before the file is renamed into place.
    if (!out) return fail(os_error(errno));
  }
  std::error_code error;
  // 0644 replaces whatever mode the umask gave, so the unit is readable by all and writable only
  // by its owner.
  std::filesystem::permissions(temporary, std::filesystem::perms(0644),
                               std::filesystem::perm_options::replace, error);
  if (!error) std::filesystem::rename(temporary, path, error);
  // If setting the mode or renaming fails, the temporary file is removed.
  if (error) {
    std::filesystem::remove(temporary);
    return fail(os_error(error.value()));
  }
  return {};
}

}  // namespace

std::filesystem::path unit_dir() {
  const char* dir = std::getenv("POMU_UNIT_DIR");
  return dir != nullptr && *dir != '\0' ? std::filesystem::path(dir) : "/etc/systemd/system";
}

std::string unit_text(const std::filesystem::path& program) {
  return fmt::format(
      "[Unit]\n"
      "Description=Pomu - Pomu 게임 터널을 관리합니다.\n"
      "# Restart after every failure, however often (the restart delays below grow instead).\n"
      "StartLimitIntervalSec=0\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "ExecStart={} run\n"
      "Restart=on-failure\n"
      "# Restarts after 1 s, about 3 s, then 10 s. RestartSteps and RestartMaxDelaySec need\n"
      "# systemd 254; older versions ignore them and restart after 1 s every time.\n"
      "RestartSec=1s\n"
      "RestartSteps=2\n"
      "RestartMaxDelaySec=10s\n"
      "LimitNOFILE={}\n"
      "TasksMax={}\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      quote_for_unit(program.string()), kUnitFileLimit, kUnitTasksMax);
}

Result<void> install_service() {
  auto program = platform::current_executable();
  if (!program) return fail(program.error());
  // Writing over an existing unit updates it, so install also refreshes an installed service.
  if (auto written = write_file_atomically(unit_dir() / kUnitName, unit_text(*program)); !written) {
    return fail(written.error());
  }
  // The reload must follow the write so that enable and start see the new unit text.
  if (auto reloaded = systemctl_checked({"daemon-reload"}); !reloaded)
    return fail(reloaded.error());
  if (auto enabled = systemctl_checked({"enable", kUnitName}); !enabled) {
    return fail(enabled.error());
  }
  (void)systemctl({"start", kUnitName});
  return {};
}

Result<void> uninstall_service(const Sleep& sleep) {
  const auto unit = unit_dir() / kUnitName;
  std::error_code error;
  // A unit file that is missing or cannot be checked counts as not installed.
  if (!std::filesystem::is_regular_file(unit, error)) return fail("service is not installed");

  (void)systemctl({"stop", "--no-block", kUnitName});
  for (int sleeps = 0;; ++sleeps) {
    auto state = systemctl_checked({"show", "--property=ActiveState", "--value", kUnitName});
    if (!state) return fail(state.error());
    const bool stopped = state->out.starts_with("inactive") || state->out.starts_with("failed");
    // At most 51 state queries with 50 pauses of 200 ms, about 10 s. After that, uninstall goes on
    // even if the unit still runs.
    if (stopped || sleeps == 50) break;
    sleep(std::chrono::milliseconds(200));
  }

  if (auto disabled = systemctl_checked({"disable", kUnitName}); !disabled) {
    return fail(disabled.error());
  }
  // If the file is already gone, remove returns false without an error, so only a real error
  // fails.
  if (!std::filesystem::remove(unit, error) && error) return fail(os_error(error.value()));
  if (auto reloaded = systemctl_checked({"daemon-reload"}); !reloaded)
    return fail(reloaded.error());
  return {};
}

}  // namespace pomu::service
