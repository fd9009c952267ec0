#pragma once

// The page's files, compiled into the program Brotli-compressed (the table is generated at
// build time from the built page) and served decompressed, HTML with our content security
// policy as its first <meta http-equiv> element.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pomu::client {

struct UiAsset {
  std::string_view path;  // absolute, "/index.html"
  std::string_view mime;
  std::string_view compressed;
  std::size_t size = 0;  // uncompressed
};

// The generated table of this program.
std::span<const UiAsset> ui_asset_table();

struct ServedAsset {
  std::string mime;
  std::string body;
};

// The file at `path` ("/" means "/index.html"), decompressed; none when there is no such file
// or its bytes do not decompress to the recorded size.
std::optional<ServedAsset> serve_asset(std::span<const UiAsset> table, std::string_view path,
                                       std::string_view policy);

// `html` with a Content-Security-Policy meta element placed before its first <meta> (or at
// the start of <head>, or of the document).
std::string with_policy(std::string_view html, std::string_view policy);

}  // namespace pomu::client
