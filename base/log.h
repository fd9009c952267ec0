#pragma once

// Process-wide logging: one spdlog logger per target (a module path such as
// "pomu_engine::engine"), all writing through one shared sink in the line form
//
//   [2025-03-01T12:00:00Z INFO  pomu_service] message
//       continuation lines of a multi-line message
//
// The level filter comes from POMU_LOG: comma-separated directives, each a level ("debug")
// or a target and a level ("pomu_engine=debug"). A target directive covers its sub-targets
// ("pomu_engine" covers "pomu_engine::wg"); the longest matching target wins; a bare level
// applies to every target no directive names. Unset or empty means "info". As with the
// usual directive syntax, once target directives are given without a bare level, the
// targets they do not name log nothing.
//
// POMU_LOG_STYLE selects colour: "auto" (the default; colour only on a terminal),
// "always" or "never".

#include <spdlog/logger.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pomu::log {

// The logger of a target such as "pomu_engine::engine"; created on first use, honours the
// filter.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Sends every logger's lines to standard error (the default before either call) or to a
// file opened for appending; both read POMU_LOG and POMU_LOG_STYLE again and apply them to
// every logger.
void to_stderr();
Result<void> to_file(const std::filesystem::path& path);
// The same for a stream the caller opened (appending); the logger owns and closes it.
void to_stream(std::FILE* stream);

// ---- Building blocks, public for tests and for tools that want the same forms.

enum class Style { kAuto, kAlways, kNever };

// Reads a POMU_LOG_STYLE value; anything unknown (or nothing) is kAuto.
Style parse_style(std::optional<std::string_view> text);

// A parsed POMU_LOG value.
class Filter {
 public:
  // Unknown levels and malformed directives are skipped, as the usual syntax does.
  static Filter parse(std::optional<std::string_view> text);

  // The lowest level that `target` logs (spdlog::level::off for none).
  spdlog::level::level_enum level_for(std::string_view target) const;

 private:
  struct Directive {
    std::string target;
    spdlog::level::level_enum level;
  };
  spdlog::level::level_enum fallback_ = spdlog::level::info;
  std::vector<Directive> directives_;
};

// One formatted line, line feed included; `colour` wraps the level name in ANSI codes.
std::string format_line(const spdlog::details::log_msg& msg, bool colour);

}  // namespace pomu::log
