/*
 * Finds the machine's display name: the PRETTY_HOSTNAME value from a machine-info file, read the
 * way a shell reads an assignment, or the kernel host name when no such value is set.
 * pretty_host_name scans the lines and keeps the last assignment, and shell_value unquotes and
 * unescapes that value.
 */
#include <unistd.h>

#include <array>
#include <climits>
#include <fstream>
#include <string_view>

#include "platform/computer_name.h"

namespace pomu::platform {

namespace {

constexpr std::string_view kBlank = " \t\r";

// The value of one assignment as a shell reads it: quotes removed, escapes resolved,
// trailing blanks of an unquoted value dropped.
std::string shell_value(std::string_view text) {
  std::string value;
  // Worked example for the unquoted value "Bob\'s  ": the escaped quote and the s raise kept to 5,
  // but the trailing blanks do not, so the result is "Bob's".
  std::size_t kept = 0;  // length up to the last quoted or escaped character
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote == '\'') {
      if (c == '\'') {
        quote = 0;
      } else {
        value += c;
      }
      kept = value.size();
    } else if (quote == '"') {
      if (c == '"') {
        quote = 0;
      } else if (c == '\\' && i + 1 < text.size() &&
                 std::string_view("\"\\`$").find(text[i + 1]) != std::string_view::npos) {
        value += text[++i];
      } else {
        value += c;
      }
      kept = value.size();
    } else if (c == '"' || c == '\'') {
      quote = c;
      kept = value.size();
    } else if (c == '\\' && i + 1 < text.size()) {
      value += text[++i];
      kept = value.size();
    } else {
      value += c;
      if (kBlank.find(c) == std::string_view::npos) kept = value.size();
    }
  }
  value.resize(kept);
  return value;
}

}  // namespace

std::optional<std::string> pretty_host_name(const std::filesystem::path& machine_info) {
  std::ifstream in(machine_info);
  if (!in) return std::nullopt;
  std::optional<std::string> found;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view rest(line);
    // A line of only blanks becomes empty and is skipped with the comments.
    rest.remove_prefix(std::min(rest.find_first_not_of(kBlank), rest.size()));
    if (rest.empty() || rest.front() == '#' || rest.front() == ';') continue;
    const auto equals = rest.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view key = rest.substr(0, equals);
    // Trailing blanks of the key are dropped, so "PRETTY_HOSTNAME = x" still matches.
    key.remove_suffix(key.size() - (key.find_last_not_of(kBlank) + 1));
    if (key != "PRETTY_HOSTNAME") continue;
    std::string_view text = rest.substr(equals + 1);
    text.remove_prefix(std::min(text.find_first_not_of(kBlank), text.size()));
    // Each later assignment overwrites the earlier one.
    found = shell_value(text);
  }
  // An empty final value counts as none, so computer_name falls back to the host name.
  if (found && found->empty()) return std::nullopt;
  return found;
}

std::optional<std::string> computer_name() {
  if (auto pretty = pretty_host_name("/etc/machine-info")) return pretty;
  std::array<char, HOST_NAME_MAX + 1> name{};
  // One byte is held back from the zeroed buffer, so the name is terminated even when it is
  // truncated.
  if (::gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0') return std::nullopt;
  return std::string(name.data());
}

}  // namespace pomu::platform
