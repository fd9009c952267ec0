/*
 * Tests with_policy, serve_asset, content_policy, build_app_context and permitted. Assets are
 * brotli-compressed in the test and served by path against their declared sizes, and only HTML
 * bodies gain the Content-Security-Policy meta tag.
 */
#include "client/ui_assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "client/app_context.h"
#include "client/commands.h"

using namespace pomu::client;

namespace {

std::string compress(std::string_view text) {
  // The buffer is sized to Brotli's worst-case bound plus slack. size goes in as the capacity and
  // comes back as the bytes written, so the resize trims the rest; quality is 5, with the default
  // window.
  std::string out(BrotliEncoderMaxCompressedSize(text.size()) + 16, '\0');
  std::size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

}  // namespace

TEST(UiAssets, PolicyIsTheFirstMetaOfEveryPage) {
  const std::string_view meta = R"(<meta http-equiv="Content-Security-Policy" content="P">)";
  struct Case {
    std::string_view html;
    std::string expected;
  };
  // The tag goes right after the opening head tag, attributes included, and before any existing
  // meta; with no head tag it goes at the very start.
  const Case cases[] = {
      {R"(<!doctype html><html><head><META charset="UTF-8"><title>x</title></head></html>)",
       std::string(R"(<!doctype html><html><head>)") + std::string(meta) +
           R"(<META charset="UTF-8"><title>x</title></head></html>)"},
      {"<html><head lang=ko><title>x</title></head></html>",
       "<html><head lang=ko>" + std::string(meta) + "<title>x</title></head></html>"},
      {"<p>x</p>", std::string(meta) + "<p>x</p>"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_policy(c.html, "P"), c.expected);
  // Quotes and ampersands in the policy are escaped as HTML entities inside the attribute.
  EXPECT_EQ(with_policy("<head>", "a\"b&c"),
            R"(<head><meta http-equiv="Content-Security-Policy" content="a&quot;b&amp;c">)");
}

TEST(UiAssets, ServedDecompressedWithThePolicyInHtmlOnly) {
  const std::string page = "<html><head><meta charset=\"UTF-8\"></head><body></body></html>";
  const std::string script = "console.log('<meta>')";
  const std::string page_packed = compress(page);
  const std::string script_packed = compress(script);
  // Half a compressed stream cannot decode, and short.js declares one byte more than the script
  // has; both are refused.
  const std::string broken = page_packed.substr(0, page_packed.size() / 2);
  const UiAsset table[] = {
      {"/index.html", "text/html", page_packed, page.size()},
      {"/assets/a.js", "text/javascript", script_packed, script.size()},
      {"/broken.html", "text/html", broken, page.size()},
      {"/short.js", "text/javascript", script_packed, script.size() + 1},
  };
  const std::string policy = content_policy().text;
  // The root path serves index.html.
  for (std::string_view path : {"/", "/index.html"}) {
    auto served = serve_asset(table, path, policy);
    ASSERT_TRUE(served) << path;
    EXPECT_EQ(served->mime, "text/html");
    EXPECT_EQ(served->body, with_policy(page, policy));
  }
  auto js = serve_asset(table, "/assets/a.js", policy);
  ASSERT_TRUE(js);
  // The script gets no policy tag even though it contains "<meta>".
  EXPECT_EQ(js->body, script);
  EXPECT_FALSE(serve_asset(table, "/assets/b.js", policy));
  EXPECT_FALSE(serve_asset(table, "/broken.html", policy));
  EXPECT_FALSE(serve_asset(table, "/short.js", policy));
}

TEST(AppContext, PolicyAndPermissions) {
  EXPECT_EQ(build_app_context().policy.text,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: "
            "https://img.pomu.gg; font-src 'self'; connect-src ipc: pomu://ipc");
  for (std::string_view op : {"window|show", "window|start_dragging", "event|listen",
                              "autostart|enable", "app|version"}) {
    EXPECT_TRUE(permitted(op)) << op;
  }
  // Names are matched exactly and case-sensitively: "Window|show" is refused while "window|show"
  // is allowed.
  for (std::string_view op : {"window|set_size", "window|close", "window|set_position",
                              "window|set_decorations", "fs|read", "shell|open", "Window|show",
                              "notification|notify", "dialog|open", "service_call"}) {
    EXPECT_FALSE(permitted(op)) << op;
  }
}
