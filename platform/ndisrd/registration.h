#pragma once

// The packet-filter driver's registration on this machine. The driver package's configuration
// writes it and its removal deletes it; the device exists only while it does, and GET_VERSION
// answers the version it names. Without it opening the device fails with "No such file or
// directory", as with no driver installed.
//
// The file holds "key=value" lines; the keys read are `device` (must be NDISRD) and
// `version` (three dotted numbers, e.g. 3.6.2). POMU_FILTER_REGISTRATION names another file
// instead of the system one (tests and engine-run register the device in a temporary place).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pomu::platform::ndisrd {

inline constexpr const char* kRegistrationPath = "/etc/pomu/filter-driver.conf";
// The package whose configuration writes the system registration.
inline constexpr std::string_view kDriverPackage = "pomu-filter-driver";
inline constexpr const char* kRegistrationVariable = "POMU_FILTER_REGISTRATION";
// The driver version the package registers.
inline constexpr std::string_view kDriverVersion = "3.6.2";

// The registration file in force: POMU_FILTER_REGISTRATION when set, else the system one.
std::filesystem::path registration_path();

// The version word GET_VERSION answers for a version text ("3.6.2"); fails unless the text
// is three dotted numbers that fit the word's fields (first at most 15, others at most 255).
Result<std::uint32_t> version_word(std::string_view text);

// The registered version word: ENOENT when there is no registration, another error when the
// file is unreadable or not a registration of this device.
Result<std::uint32_t> registered_version();

// The text of a registration for `version`.
std::string registration_text(std::string_view version);

// Writes a registration for `version` to `path` (for tests and engine-run).
Result<void> write_registration(const std::filesystem::path& path,
                                std::string_view version = kDriverVersion);

// Registers the device in a temporary file named by POMU_FILTER_REGISTRATION for the life of
// this object (tests, engine-run). Not for use while other threads read the environment.
class TemporaryRegistration {
 public:
  static Result<TemporaryRegistration> create(std::string_view version = kDriverVersion);
  TemporaryRegistration(TemporaryRegistration&& other) noexcept;
  TemporaryRegistration& operator=(TemporaryRegistration&&) = delete;
  TemporaryRegistration(const TemporaryRegistration&) = delete;
  TemporaryRegistration& operator=(const TemporaryRegistration&) = delete;
  // Removes the file and puts the variable back as it was.
  ~TemporaryRegistration();

  const std::filesystem::path& path() const { return path_; }

 private:
  TemporaryRegistration() = default;
  std::filesystem::path path_;
  std::optional<std::string> previous_;
};

}  // namespace pomu::platform::ndisrd
