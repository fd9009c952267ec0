/*
 * Builds the service's Settings. Built-in defaults cover the product's hosts, DNS-over-HTTPS
 * endpoints, driver package and digest, and a JSON settings file named by an environment variable
 * can override them. parse_settings starts from the defaults and passes each object member to a
 * per-key reader that validates and sets one field. Absent keys keep their defaults, and a bad,
 * unknown or repeated key rejects the whole file. load_settings reads the file and resolves a
 * relative CA bundle path.
 */
#include "service/settings.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "records/catalog.h"
#include "records/json.h"

namespace pomu::service {

namespace {

using records::JsonValue;

// All of the product's hosts live under the domain of the catalog's image origin.
constexpr std::string_view kDomain = "pomu.gg";

// The digest of the pomu-filter-driver package that the project's build produces (the build
// is reproducible, and a test checks that the two stay equal).
constexpr std::string_view kDriverSha256 =
    "fb389368da396d354a4e4d3d9f0662f2ecbae38706efd22f2639427bbcbc6f5e";

bool is_https(std::string_view address) {
  constexpr std::string_view kScheme = "https://";
  return address.size() > kScheme.size() && address.starts_with(kScheme);
}

bool is_lower_hex(std::string_view text) {
  for (char c : text) {
    // An empty string passes, so the driverSha256 reader also checks for exactly 64 characters.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// One key of the settings file: how to read it into Settings.
struct Reader {
  std::string_view key;
  // Each captureless lambda in kReaders converts to this function pointer. It validates the value
  // and writes only its own field.
  Result<void> (*read)(const JsonValue& value, Settings& settings);
};

Result<std::string> read_text(const JsonValue& value) {
  if (value.type() != JsonValue::Type::String) return fail("expected a string");
  return value.as_string();
}

Result<std::string> read_https(const JsonValue& value) {
  auto text = read_text(value);
  if (!text) return text;
  if (!is_https(*text)) return fail(fmt::format("\"{}\" is not an https address", *text));
  return text;
}

Result<std::vector<std::string>> read_https_list(const JsonValue& value) {
  if (value.type() != JsonValue::Type::Array) return fail("expected an array of https addresses");
  std::vector<std::string> out;
  for (const auto& item : value.as_array()) {
    auto text = read_https(item);
    // One bad item fails the whole list and nothing is assigned.
    if (!text) return std::unexpected(std::move(text.error()));
    out.push_back(std::move(*text));
  }
  return out;
}

Result<std::chrono::milliseconds> read_millis(const JsonValue& value) {
  if (value.type() != JsonValue::Type::Unsigned) {
    return fail("expected a whole number of milliseconds");
  }
  // 86,400,000 ms is 24 hours, and zero is allowed. A value the parser does not type as Unsigned
  // already failed above.
  if (value.as_unsigned() > 86'400'000) return fail("more than a day");
  return std::chrono::milliseconds(value.as_unsigned());
}

template <class T, class Assign>
Result<void> assign(Result<T> read, Assign&& to) {
  if (!read) return std::unexpected(std::move(read.error()));
  to(std::move(*read));
  return {};
}

// parse_settings matches member names to these keys exactly and case-sensitively. The same key is
// what the duplicate check compares.
const Reader kReaders[] = {
    {"api",
     [](const JsonValue& v, Settings& s) {
       return assign(read_https(v), [&](std::string x) { s.api = std::move(x); });
     }},
    {"backendDomain",
     [](const JsonValue& v, Settings& s) -> Result<void> {
       auto text = read_text(v);
       if (!text) return std::unexpected(std::move(text.error()));
       if (text->empty()) return fail("empty domain");
       s.backend_domain = std::move(*text);
       return {};
     }},
    {"dohEndpoints",
     [](const JsonValue& v, Settings& s) {
       return assign(read_https_list(v),
                     [&](std::vector<std::string> x) { s.doh_endpoints = std::move(x); });
     }},
    {"updateManifest",
     [](const JsonValue& v, Settings& s) {
       return assign(read_https(v), [&](std::string x) { s.update_manifest = std::move(x); });
     }},
    {"updateOrigin",
     [](const JsonValue& v, Settings& s) -> Result<void> {
       auto text = read_https(v);
       if (!text) return std::unexpected(std::move(text.error()));
       if (!text->ends_with('/')) return fail("the update origin must end with \"/\"");
       s.update_origin = std::move(*text);
       return {};
     }},
    {"driverSources",
     [](const JsonValue& v, Settings& s) {
       return assign(read_https_list(v),
                     [&](std::vector<std::string> x) { s.driver_sources = std::move(x); });
     }},
    {"driverSha256",
     [](const JsonValue& v, Settings& s) -> Result<void> {
       auto text = read_text(v);
       if (!text) return std::unexpected(std::move(text.error()));
       // Upper-case hex is refused, as is any length other than 64.
       if (text->size() != 64 || !is_lower_hex(*text)) {
         return fail("expected 64 lower-case hexadecimal digits");
       }
       s.driver_sha256 = std::move(*text);
       return {};
     }},
    {"driverInstaller",
     [](const JsonValue& v, Settings& s) -> Result<void> {
       auto text = read_text(v);
       if (!text) return std::unexpected(std::move(text.error()));
       if (text->empty()) return fail("empty program name");
       s.driver_installer = std::move(*text);
       return {};
     }},
    {"caFile",
     [](const JsonValue& v, Settings& s) -> Result<void> {
       // JSON null clears the CA bundle, but an empty string is an error.
       if (v.is_null()) {
         s.ca_file.reset();
         return {};
       }
       auto text = read_text(v);
       if (!text) return std::unexpected(std::move(text.error()));
       if (text->empty()) return fail("empty path");
       s.ca_file = std::move(*text);
       return {};
     }},
    {"requestDeadlineMs",
     [](const JsonValue& v, Settings& s) {
       return assign(read_millis(v), [&](auto x) { s.request_deadline = x; });
     }},
    {"downloadDeadlineMs",
     [](const JsonValue& v, Settings& s) {
       return assign(read_millis(v), [&](auto x) { s.download_deadline = x; });
     }},
    {"dohDeadlineMs",
     [](const JsonValue& v, Settings& s) {
       return assign(read_millis(v), [&](auto x) { s.doh_deadline = x; });
     }},
    {"downloadPausesMs",
     [](const JsonValue& v, Settings& s) -> Result<void> {
       // An empty array gives no pauses. Any item over a day, or not Unsigned, fails the key.
       if (v.type() != JsonValue::Type::Array) return fail("expected an array of milliseconds");
       std::vector<std::chrono::milliseconds> pauses;
       for (const auto& item : v.as_array()) {
         auto pause = read_millis(item);
         if (!pause) return std::unexpected(std::move(pause.error()));
         pauses.push_back(*pause);
       }
       s.download_pauses = std::move(pauses);
       return {};
     }},
};

}  // namespace

Settings default_settings() {
  Settings s;
  s.api = fmt::format("https://api.{}", kDomain);
  s.backend_domain = std::string(kDomain);
  // Public resolvers' JSON interfaces, by address so that reaching them needs no lookup.
  s.doh_endpoints = {"https://1.1.1.1/dns-query", "https://8.8.8.8/resolve"};
  s.update_manifest = fmt::format("https://{}/version.json", kDomain);
  s.update_origin = fmt::format("https://{}/", kDomain);
  s.driver_sources = {
      fmt::format("https://download.{}/driver/pomu-filter-driver_3.6.2_all.deb", kDomain),
      fmt::format("https://cdn.{}/driver/pomu-filter-driver_3.6.2_all.deb", kDomain)};
  s.driver_sha256 = std::string(kDriverSha256);
  s.driver_installer = "dpkg";
  return s;
}

Result<Settings> parse_settings(std::string_view text) {
  auto tree = records::parse_json(text);
  if (!tree) return std::unexpected(tree.error().to_error());
  // A top-level array or scalar is refused before any key is read.
  if (tree->type() != JsonValue::Type::Object) return fail("expected a JSON object");
  // Starting from the defaults makes every key optional.
  Settings settings = default_settings();
  std::vector<std::string_view> seen;
  for (const auto& member : tree->as_object()) {
    const Reader* reader = nullptr;
    for (const auto& candidate : kReaders) {
      // The whole table is scanned for each member. Its keys are distinct, so at most one matches.
      if (candidate.key == member.key) reader = &candidate;
    }
    if (!reader) return fail(fmt::format("unknown key \"{}\"", member.key));
    for (auto key : seen) {
      if (key == reader->key) return fail(fmt::format("key \"{}\" given twice", member.key));
    }
    seen.push_back(reader->key);
    if (auto read = reader->read(member.value, settings); !read) {
      // The key name is added as context, so a reader's message appears under, for example, "api".
      return std::unexpected(std::move(read.error()).context(fmt::format("\"{}\"", member.key)));
    }
  }
  return settings;
}

Result<Settings> load_settings() {
  const char* path = std::getenv(kSettingsVariable);
  // With no variable, or an empty one, no file is read and the defaults are returned.
  if (!path || !*path) return default_settings();
  // errno is cleared so that a failure which leaves it zero is reported as EIO, not as an earlier
  // error.
  errno = 0;
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  if (file) text << file.rdbuf();
  // A named file that is missing or unreadable is an error, not a fallback to the defaults.
  if (!file || file.bad()) {
    return std::unexpected(os_error(errno ? errno : EIO)
                               .context(fmt::format("cannot read the settings file {} named by {}",
                                                    path, kSettingsVariable)));
  }
  auto settings = parse_settings(text.str());
  if (!settings) {
    return std::unexpected(
        std::move(settings.error()).context(fmt::format("bad settings file {}", path)));
  }
  // A relative CA bundle is found beside the settings file.
  if (settings->ca_file && std::filesystem::path(*settings->ca_file).is_relative()) {
    // For example, settings at /etc/pomu/settings.json with caFile "../certs/ca.pem" gives
    // /etc/certs/ca.pem. An absolute path stays as given.
    settings->ca_file = (std::filesystem::path(path).parent_path() / *settings->ca_file)
                            .lexically_normal()
                            .string();
  }
  return settings;
}

}  // namespace pomu::service
