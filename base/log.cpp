/*
 * Keeps every logger in one registry built on first use, with standard error as its output. All
 * loggers write into one shared distributing sink; install swaps the single LineSink inside it, so
 * output is redirected without touching the loggers, and re-reads POMU_LOG to reset each logger's
 * level. The same filter gives a new logger its level in get, under the registry's mutex.
 */
#include "base/log.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "base/log_os.h"

namespace pomu::log {
namespace {

std::optional<std::string_view> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  struct Name {
    std::string_view name;
    spdlog::level::level_enum level;
  };
  static constexpr Name kNames[] = {
      {"off", spdlog::level::off},     {"error", spdlog::level::err},
      {"warn", spdlog::level::warn},   {"info", spdlog::level::info},
      {"debug", spdlog::level::debug}, {"trace", spdlog::level::trace},
  };
  for (const auto& [name, level] : kNames) {
    // Only the input is folded to lower case, since the names already are; lengths must match, so
    // "WARN" matches but "warning" does not.
    if (std::ranges::equal(text, name, [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
        })) {
      return level;
    }
  }
  return std::nullopt;
}

std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      // INFO and WARN are padded to five characters so that messages line up after the level.
      return "INFO ";
    case spdlog::level::warn:
      return "WARN ";
    // Every other level, err and critical among them, prints as ERROR.
    default:
      return "ERROR";
  }
}

std::string_view level_colour(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "\x1b[35m";
    case spdlog::level::debug:
      return "\x1b[34m";
    case spdlog::level::info:
      return "\x1b[32m";
    case spdlog::level::warn:
      return "\x1b[33m";
    default:
      return "\x1b[31m";
  }
}

// Writes formatted lines to one stream and flushes after each, so that a crash loses
// nothing that was logged before it.
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  LineSink(std::FILE* stream, bool owned, bool colour)
      : stream_(stream), owned_(owned), colour_(colour) {}
  // An owned stream, from to_file or to_stream, is closed when the replaced sink is destroyed; the
  // stderr sinks are built unowned.
  ~LineSink() override {
    if (owned_) std::fclose(stream_);
  }
  LineSink(const LineSink&) = delete;
  LineSink& operator=(const LineSink&) = delete;

 protected:
  // base_sink holds its mutex around this call, so lines from different threads do not interleave.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string line = format_line(msg, colour_);
    std::fwrite(line.data(), 1, line.size(), stream_);
    std::fflush(stream_);
  }
  void flush_() override { std::fflush(stream_); }

 private:
  std::FILE* stream_;
  bool owned_;
  bool colour_;
};

bool use_colour(Style style, std::FILE* stream) {
  switch (style) {
    case Style::kAlways:
      return true;
    case Style::kNever:
      return false;
    case Style::kAuto:
      break;
  }
  return detail::is_terminal(stream);
}

struct Registry {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sink =
      std::make_shared<spdlog::sinks::dist_sink_mt>();
  Filter filter;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;

  Registry() { install(stderr, false); }

  // Replaces the output of every logger and re-reads the environment's filter and style.
  void install(std::FILE* stream, bool owned) {
    const Style style = parse_style(env("POMU_LOG_STYLE"));
    auto line_sink = std::make_shared<LineSink>(stream, owned, use_colour(style, stream));
    // The sink is built outside the lock; the filter, the sink swap and the level reset happen
    // under it, so a logger that get creates meanwhile ends with the new level either way.
    std::lock_guard lock(mutex);
    filter = Filter::parse(env("POMU_LOG"));
    sink->set_sinks({std::move(line_sink)});
    for (auto& [target, logger] : loggers) logger->set_level(filter.level_for(target));
  }
};

Registry& registry() {
  // Never destroyed: detached threads (the pipe server's connections) may still log while
  // the process runs its exit handlers, and must not find the loggers torn down.
  static Registry* const instance = new Registry;
  return *instance;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Each call for a target returns the same logger; the map's transparent comparator finds it by
  // string_view without building a string.
  if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target), r.sink);
  logger->set_level(r.filter.level_for(target));
  r.loggers.emplace(std::string(target), logger);
  return logger;
}

void to_stderr() { registry().install(stderr, false); }

Result<void> to_file(const std::filesystem::path& path) {
  auto stream = detail::open_append(path);
  // The system message becomes a cause, so "{:#}" shows e.g. "cannot open /var/log/x: Permission
  // denied (os error 13)".
  if (!stream) return fail(stream.error().context(fmt::format("cannot open {}", path.string())));
  registry().install(*stream, true);
  return {};
}

void to_stream(std::FILE* stream) { registry().install(stream, true); }

Style parse_style(std::optional<std::string_view> text) {
  // A missing value compares unequal to both and matching is exact, so "Always" gives kAuto.
  if (text == "always") return Style::kAlways;
  if (text == "never") return Style::kNever;
  return Style::kAuto;
}

Filter Filter::parse(std::optional<std::string_view> text) {
  Filter filter;
  if (!text) return filter;
  std::optional<spdlog::level::level_enum> bare;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view item = trim(rest.substr(0, comma));
    // Without a comma, substr takes the whole rest and rest empties, ending the loop.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (item.empty()) continue;
    const auto equals = item.find('=');
    if (equals == std::string_view::npos) {
      // An item that spells a level is a bare level even if meant as a target; a later bare level
      // replaces an earlier one.
      if (auto level = parse_level(item)) {
        bare = level;
      } else {
        // A target alone turns on everything it logs.
        filter.directives_.push_back({std::string(item), spdlog::level::trace});
      }
      continue;
    }
    const std::string_view target = trim(item.substr(0, equals));
    const auto level = parse_level(trim(item.substr(equals + 1)));
    if (target.empty() || !level) continue;
    filter.directives_.push_back({std::string(target), *level});
  }
  // With no bare level, "pomu_engine=debug" alone gives fallback off, while
  // "info,pomu_engine=debug" keeps info elsewhere; empty or unset text keeps the default info.
  if (bare) {
    filter.fallback_ = *bare;
  } else if (!filter.directives_.empty()) {
    filter.fallback_ = spdlog::level::off;
  }
  return filter;
}

spdlog::level::level_enum Filter::level_for(std::string_view target) const {
  spdlog::level::level_enum level = fallback_;
  std::size_t best = 0;
  for (const auto& d : directives_) {
    // The "::" test stops "pomu_engine" covering "pomu_engine_x"; with pomu=warn and
    // pomu::engine=debug, target "pomu::engine::wg" gets debug.
    const bool covers =
        target.starts_with(d.target) &&
        (target.size() == d.target.size() || target.substr(d.target.size()).starts_with("::"));
    // The longest target wins; among equal ones the later directive.
    if (covers && d.target.size() >= best) {
      best = d.target.size();
      level = d.level;
    }
  }
  return level;
}

std::string format_line(const spdlog::details::log_msg& msg, bool colour) {
  using namespace std::chrono;
  // Whole seconds since the system clock's epoch; flooring to days gives the UTC calendar date,
  // and the remainder the time of day.
  const auto seconds_since_epoch = floor<seconds>(msg.time);
  const auto day = floor<days>(seconds_since_epoch);
  const year_month_day date(day);
  const hh_mm_ss time(seconds_since_epoch - day);

  std::string line =
      fmt::format("[{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  time.hours().count(), time.minutes().count(), time.seconds().count());
  if (colour) line += level_colour(msg.level);
  line += level_name(msg.level);
  if (colour) line += "\x1b[0m";
  line += ' ';
  line.append(msg.logger_name.data(), msg.logger_name.size());
  line += "] ";
  const std::string_view payload(msg.payload.data(), msg.payload.size());
  // Each line feed in the message is followed by four spaces, so "a\nb" prints b indented on its
  // own line.
  for (char c : payload) {
    line += c;
    if (c == '\n') line += "    ";
  }
  line += '\n';
  return line;
}

}  // namespace pomu::log
