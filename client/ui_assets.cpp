/*
 * Serves the page's files from a table of Brotli-compressed entries. serve_asset finds the entry
 * by its path and decompresses it into a buffer of the recorded size. For HTML it then inserts a
 * Content-Security-Policy meta element through with_policy, which finds its place in a lowercased
 * copy and splices into the original text.
 */
#include "client/ui_assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>

namespace pomu::client {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Policies hold no quotes of their own kind, but escape anyway: the text is an attribute.
std::string attribute(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"') {
      out += "&quot;";
    } else if (c == '&') {
      out += "&amp;";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string with_policy(std::string_view html, std::string_view policy) {
  std::string meta =
      "<meta http-equiv=\"Content-Security-Policy\" content=\"" + attribute(policy) + "\">";
  // The lowercased copy has the same length as html, so an offset found in it indexes html
  // directly.
  std::string folded = lower(html);
  std::size_t at = folded.find("<meta");
  if (at == std::string::npos) {
    std::size_t head = folded.find("<head");
    if (head != std::string::npos) {
      std::size_t close = folded.find('>', head);
      // Insertion lands just after the head tag's '>': in "<html><head><title>", head is found at
      // 6 and '>' at 11, so at is 12.
      at = close == std::string::npos ? std::string::npos : close + 1;
    }
  }
  // With neither a meta nor a head tag, the element goes at the very start.
  if (at == std::string::npos) at = 0;
  std::string out(html.substr(0, at));
  out += meta;
  out += html.substr(at);
  return out;
}

std::optional<ServedAsset> serve_asset(std::span<const UiAsset> table, std::string_view path,
                                       std::string_view policy) {
  if (path == "/" || path.empty()) path = "/index.html";
  auto it = std::ranges::find(table, path, &UiAsset::path);
  if (it == table.end()) return std::nullopt;
  // The buffer holds exactly the recorded size, so a result that does not fit fails to decode, and
  // a shorter one fails the size check.
  std::string body(it->size, '\0');
  std::size_t decoded = body.size();
  if (BrotliDecoderDecompress(it->compressed.size(),
                              reinterpret_cast<const std::uint8_t*>(it->compressed.data()),
                              &decoded, reinterpret_cast<std::uint8_t*>(body.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != it->size) {
    return std::nullopt;
  }
  ServedAsset served{std::string(it->mime), std::move(body)};
  // Only an exact "text/html" type gets the policy.
  if (served.mime == "text/html") served.body = with_policy(served.body, policy);
  return served;
}

}  // namespace pomu::client
