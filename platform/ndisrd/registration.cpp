/*
 * Reads and writes the key=value registration file and turns its dotted version text into the
 * packed word GET_VERSION answers. registered_version finds the file with registration_path and
 * parses it with trim and version_word. TemporaryRegistration writes a file with
 * write_registration, points the environment variable at it, and undoes both on destruction.
 */
#include "platform/ndisrd/registration.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/ndisrd/ndisrd_abi.h"

namespace pomu::platform::ndisrd {

namespace {

// Strips spaces and tabs at both ends and a trailing '\r', so files with CRLF line ends still
// parse.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

std::filesystem::path registration_path() {
  const char* chosen = std::getenv(kRegistrationVariable);
  return chosen && *chosen ? std::filesystem::path(chosen)
                           : std::filesystem::path(kRegistrationPath);
}

Result<std::uint32_t> version_word(std::string_view text) {
  unsigned parts[3] = {};
  std::string_view rest = text;
  for (int i = 0; i < 3; ++i) {
    const auto dot = rest.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) break;
    const std::string_view piece = rest.substr(0, dot);
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), parts[i]);
    // Rejects empty pieces, signs, non-digits and trailing characters in a piece.
    if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size()) break;
    if (parts[i] > (i == 0 ? 15u : 255u)) break;
    // Example: "3.6.2" gives (6 << 24) | (2 << 16) | (3 << 12) = 0x06023000.
    if (i == 2) return (parts[1] << 24) | (parts[2] << 16) | (parts[0] << 12);
    rest.remove_prefix(dot + 1);
  }
  return fail(fmt::format("\"{}\" is no driver version of the form 3.6.2", text));
}

Result<std::uint32_t> registered_version() {
  const auto path = registration_path();
  // errno is cleared first, so a failed open that sets no errno is reported as ENOENT instead of a
  // stale code.
  errno = 0;
  std::ifstream file(path);
  if (!file) {
    const int code = errno ? errno : ENOENT;
    return std::unexpected(os_error(code));
  }
  std::string device;
  std::string version;
  for (std::string line; std::getline(file, line);) {
    const std::string_view text = trim(line);
    if (text.empty() || text.front() == '#') continue;
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    const auto key = trim(text.substr(0, equals));
    const auto value = trim(text.substr(equals + 1));
    // Unknown keys are ignored. When a key repeats, the last line wins.
    if (key == "device") device = value;
    if (key == "version") version = value;
  }
  if (device != kDeviceName) {
    return fail(fmt::format("{} registers no {} device", path.string(), kDeviceName));
  }
  auto word = version_word(version);
  if (!word) return std::unexpected(std::move(word.error()).context(path.string()));
  return word;
}

std::string registration_text(std::string_view version) {
  return fmt::format(
      "# The packet-filter device of pomu-filter-driver: present while this file exists.\n"
      "device={}\nversion={}\n",
      kDeviceName, version);
}

Result<void> write_registration(const std::filesystem::path& path, std::string_view version) {
  std::ofstream file(path, std::ios::trunc);
  file << registration_text(version);
  file.close();
  // The stream state is checked only after close, so a failed flush of the text also counts.
  if (!file) return std::unexpected(os_error(errno ? errno : EIO).context(path.string()));
  return {};
}

Result<TemporaryRegistration> TemporaryRegistration::create(std::string_view version) {
  char pattern[] = "/tmp/pomu-filter-registration.XXXXXX";
  // mkstemp replaces the X's in pattern with a unique name and creates the file, so pattern then
  // holds the path that is used below.
  const int fd = ::mkstemp(pattern);
  if (fd < 0) return std::unexpected(os_error(errno).context("cannot make a registration file"));
  // Readable by everyone, as the package installs it.
  ::fchmod(fd, 0644);
  ::close(fd);
  TemporaryRegistration registration;
  registration.path_ = pattern;
  if (auto written = write_registration(registration.path_, version); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // The previous value is saved before setenv so the destructor can put it back.
  if (const char* previous = std::getenv(kRegistrationVariable)) registration.previous_ = previous;
  ::setenv(kRegistrationVariable, pattern, 1);
  return registration;
}

TemporaryRegistration::TemporaryRegistration(TemporaryRegistration&& other) noexcept
    : path_(std::move(other.path_)), previous_(std::move(other.previous_)) {
  // An empty path_ leaves the moved-from object's destructor with nothing to remove or restore.
  other.path_.clear();
}

TemporaryRegistration::~TemporaryRegistration() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
  if (previous_) {
    ::setenv(kRegistrationVariable, previous_->c_str(), 1);
  } else {
    ::unsetenv(kRegistrationVariable);
  }
}

}  // namespace pomu::platform::ndisrd
