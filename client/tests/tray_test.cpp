/*
 * Tests badge_icon's disc and ring geometry against hand-computed sizes, tray_status's text, stop
 * flag and level for each service state, and the calls Tray::set_status makes on a recording view.
 * The expected geometry follows badge_icon's integer arithmetic. The view test relies on
 * Tray::icons() holding the plain, connected and connecting images in that order.
 */
#include "client/tray.h"

#include <gtest/gtest.h>

using namespace pomu::client;
using namespace pomu::records;

namespace {

// Every pixel gets the same RGBA value, kPlain, so any changed pixel shows up.
RgbaImage filled(std::uint32_t w, std::uint32_t h) {
  RgbaImage image{w, h, {}};
  for (std::uint32_t i = 0; i < w * h; ++i) {
    image.pixels.insert(image.pixels.end(), {10, 20, 30, 40});
  }
  return image;
}

// Pixels are stored row by row at four bytes each; there is no bounds check, so callers keep x and
// y inside the image.
std::array<std::uint8_t, 4> pixel(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  const auto* p = &image.pixels[(y * image.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

// The disc colour badge_icon is expected to draw for kConnectedBadge.
constexpr std::array<std::uint8_t, 4> kBlue{0x2F, 0x7C, 0xF6, 255};
constexpr std::array<std::uint8_t, 4> kWhite{255, 255, 255, 255};
constexpr std::array<std::uint8_t, 4> kPlain{10, 20, 30, 40};

}  // namespace

TEST(BadgeIcon, DiscAndRingSitWhereTheIntegerArithmeticPutsThem) {
  // Square sizes with r, R and the centre; then a wide image whose smaller side decides.
  struct Case {
    std::uint32_t w, h;
    std::uint32_t r, R, cx, cy;
  };
  // With m the smaller side, r = m·28/100 and R = r + max(m/14, 1), and the centre sits at
  // side−1−R on each axis. For 40x20, m = 20 gives r = 5, R = 6, cx = 33 and cy = 13; for 3x3, r =
  // 0 still leaves a one-pixel ring.
  const Case cases[] = {
      {16, 16, 4, 5, 10, 10},       {32, 32, 8, 10, 21, 21}, {48, 48, 13, 16, 31, 31},
      {256, 256, 71, 89, 166, 166}, {40, 20, 5, 6, 33, 13},  {3, 3, 0, 1, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
    RgbaImage out = badge_icon(filled(c.w, c.h), kConnectedBadge);
    ASSERT_EQ(out.pixels.size(), std::size_t{c.w} * c.h * 4);
    EXPECT_EQ(pixel(out, c.cx, c.cy), kBlue);
    EXPECT_EQ(pixel(out, c.cx - c.r, c.cy), kBlue);  // on the disc's edge
    if (c.R > c.r) {
      EXPECT_EQ(pixel(out, c.cx, c.cy - c.r - 1), kWhite);  // just past the disc
    }
    EXPECT_EQ(pixel(out, c.cx, c.cy + c.R), kWhite);      // on the ring's outer edge
    // Pixels outside the ring keep their original values, alpha included.
    EXPECT_EQ(pixel(out, c.cx - c.R - 1, c.cy), kPlain);  // just outside, alpha kept
    EXPECT_EQ(pixel(out, 0, 0), kPlain);
    // The ring's diagonal: d = 2·R² is outside unless the ring is thick enough.
    const std::uint32_t far = c.R;
    if (c.cx + far < c.w && c.cy + far < c.h && 2 * far * far > c.R * c.R) {
      EXPECT_EQ(pixel(out, c.cx + far, c.cy + far), kPlain);
    }
  }
}

TEST(BadgeIcon, EmptyImageComesBackUnchanged) {
  // A zero width or height returns the image untouched.
  for (auto image : {RgbaImage{0, 16, {}}, RgbaImage{16, 0, {}}}) {
    EXPECT_EQ(badge_icon(image, kConnectingBadge), image);
  }
}

namespace {

// The state holds one game with id "lol"; passing another game_id makes the session refer to a
// game the list lacks.
AppState with_session(SessionState state, std::optional<float> game_ping,
                      std::optional<float> node_ping, std::string game_id = "lol") {
  AppState app;
  GameInfo game;
  game.id = "lol";
  game.name = "리그 오브 레전드";
  app.games.push_back(game);
  SessionStatus session;
  session.game_id = std::move(game_id);
  session.state = state;
  session.game_ping = game_ping;
  session.node_ping = node_ping;
  app.session = session;
  return app;
}

}  // namespace

TEST(TrayStatusText, FollowsTheServiceState) {
  using S = SessionState;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::optional<AppState> state;
    TrayStatus expected;
  };
  // Level is 0 with no service or no session, 1 when connected and 2 while connecting or
  // reconnecting, and stop is enabled only with a session. Connected text prefers game ping over
  // node ping, rounded to whole milliseconds: NaN and negatives give 0, and 1e12 is capped at the
  // u32 maximum. An unknown game id falls back to a generic name.
  const Case cases[] = {
      {std::nullopt, {"서비스에 연결하지 못했어요", false, 0}},
      {AppState{}, {"연결 안 됨", false, 0}},
      {with_session(S::Connecting, 3, 3), {"리그 오브 레전드 연결하는 중", true, 2}},
      {with_session(S::Reconnecting, {}, {}), {"리그 오브 레전드 다시 연결하는 중", true, 2}},
      {with_session(S::Connected, 37.5f, 20), {"리그 오브 레전드 연결됨 \u00b7 38ms", true, 1}},
      {with_session(S::Connected, 36.5f, 20), {"리그 오브 레전드 연결됨 \u00b7 37ms", true, 1}},
      {with_session(S::Connected, {}, 20.4f), {"리그 오브 레전드 연결됨 \u00b7 20ms", true, 1}},
      {with_session(S::Connected, {}, {}), {"리그 오브 레전드 연결됨", true, 1}},
      {with_session(S::Connected, nan, 5), {"리그 오브 레전드 연결됨 \u00b7 0ms", true, 1}},
      {with_session(S::Connected, -3.7f, 5), {"리그 오브 레전드 연결됨 \u00b7 0ms", true, 1}},
      {with_session(S::Connected, 1e12f, 5),
       {"리그 오브 레전드 연결됨 \u00b7 4294967295ms", true, 1}},
      {with_session(S::Connected, 0.5f, 5), {"리그 오브 레전드 연결됨 \u00b7 1ms", true, 1}},
      {with_session(S::Connected, {}, {}, "other"), {"게임 연결됨", true, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tray_status(c.state), c.expected) << c.expected.text;
  }
}

namespace {

// Logs each view call as text. set_icon logs the index of every entry in icons equal to the image,
// so icons must be set before any status is applied.
struct RecordingView : TrayView {
  std::vector<std::string> log;
  bool icon_exists = true;
  void set_status_text(const std::string& text) override { log.push_back("text " + text); }
  void set_stop_enabled(bool enabled) override { log.push_back(enabled ? "stop on" : "stop off"); }
  bool has_icon() override { return icon_exists; }
  void set_tooltip(const std::string& text) override { log.push_back("tooltip " + text); }
  const std::array<RgbaImage, 3>* icons = nullptr;
  void set_icon(const RgbaImage& image) override {
    for (std::size_t i = 0; i < icons->size(); ++i) {
      if ((*icons)[i] == image) log.push_back("icon " + std::to_string(i));
    }
  }
};

}  // namespace

TEST(TraySetStatus, TouchesOnlyWhatChanged) {
  RecordingView view;
  Tray tray(view, filled(16, 16));
  // Taking the address works because icons() yields the tray's own array, which lives as long as
  // tray.
  view.icons = &tray.icons();
  ASSERT_EQ(tray.icons()[0], filled(16, 16));
  ASSERT_EQ(tray.icons()[1], badge_icon(filled(16, 16), kConnectedBadge));
  ASSERT_EQ(tray.icons()[2], badge_icon(filled(16, 16), kConnectingBadge));

  TrayStatus stopped{"서비스에 연결하지 못했어요", false, 0};
  // The first status always goes out in full: text, stop flag, tooltip and icon.
  tray.set_status(stopped);
  EXPECT_EQ(view.log,
            (std::vector<std::string>{"text 서비스에 연결하지 못했어요", "stop off",
                                      "tooltip Pomu \u00b7 서비스에 연결하지 못했어요", "icon 0"}));
  view.log.clear();
  // A status equal to the last one makes no view calls at all.
  tray.set_status(stopped);
  EXPECT_TRUE(view.log.empty());

  tray.set_status({"a 연결됨 \u00b7 20ms", true, 1});
  ASSERT_EQ(view.log.size(), 4u);
  EXPECT_EQ(view.log[3], "icon 1");
  view.log.clear();
  tray.set_status({"a 연결됨 \u00b7 21ms", true, 1});  // ping alone: no new image
  EXPECT_EQ(view.log, (std::vector<std::string>{"text a 연결됨 \u00b7 21ms", "stop on",
                                                "tooltip Pomu \u00b7 a 연결됨 \u00b7 21ms"}));
  view.log.clear();
  // Without an icon, only the text and stop flag are set; the tooltip and icon are skipped.
  view.icon_exists = false;
  tray.set_status({"a 다시 연결하는 중", true, 2});
  EXPECT_EQ(view.log, (std::vector<std::string>{"text a 다시 연결하는 중", "stop on"}));
}
