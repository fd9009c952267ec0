/*
 * Draws status badges onto tray icons, derives the tray's text, stop flag and icon level from the
 * service state, and pushes status changes to a TrayView. Tray prepares its three images once in
 * the constructor, indexed by level. set_status compares each status with the last one under a
 * mutex, so unchanged parts cause no view calls.
 */
#include "client/tray.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace pomu::client {

RgbaImage badge_icon(const RgbaImage& image, Rgb colour) {
  RgbaImage out = image;
  const std::int64_t w = image.width;
  const std::int64_t h = image.height;
  // An empty image, or a pixel buffer too short for the stated size, is returned unchanged.
  if (w == 0 || h == 0 || out.pixels.size() < static_cast<std::size_t>(w * h * 4)) return out;
  const std::int64_t m = std::min(w, h);
  // The disc radius is 28% of the smaller side, and the ring adds max(m/14, 1). For 256x256 this
  // gives r = 71 and R = 89, centred at 166, so the ring touches the bottom-right edge.
  const std::int64_t r = m * 28 / 100;
  const std::int64_t R = r + std::max<std::int64_t>(m / 14, 1);
  const std::int64_t cx = w - 1 - R;
  const std::int64_t cy = h - 1 - R;
  for (std::int64_t y = 0; y < h; ++y) {
    for (std::int64_t x = 0; x < w; ++x) {
      const std::int64_t d = (x - cx) * (x - cx) + (y - cy) * (y - cy);
      std::uint8_t* p = &out.pixels[static_cast<std::size_t>((y * w + x) * 4)];
      // Squared distances avoid square roots: within r² is the colour disc, up to R² is an opaque
      // white ring, and other pixels keep their values.
      if (d <= r * r) {
        p[0] = colour.r, p[1] = colour.g, p[2] = colour.b, p[3] = 255;
      } else if (d <= R * R) {
        p[0] = p[1] = p[2] = p[3] = 255;
      }
    }
  }
  return out;
}

namespace {

// Rounded to the nearest whole number, halves away from zero, limited to the u32 range; a
// value that is no number counts as 0.
std::uint32_t whole_ms(float value) {
  if (std::isnan(value)) return 0;
  // The u32 maximum is exactly representable in double, so the cap comparison below is exact.
  double rounded = std::round(static_cast<double>(value));
  if (rounded <= 0) return 0;
  if (rounded >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(rounded);
}

}  // namespace

TrayStatus tray_status(const std::optional<records::AppState>& state) {
  if (!state) return {"서비스에 연결하지 못했어요", false, 0};
  if (!state->session) return {"연결 안 됨", false, 0};
  const auto& session = *state->session;
  // This is the fallback name when no game in the list has the session's id; the first matching
  // game wins.
  std::string game = "게임";
  for (const auto& entry : state->games) {
    if (entry.id == session.game_id) {
      game = entry.name;
      break;
    }
  }
  switch (session.state) {
    case records::SessionState::Connecting:
      return {fmt::format("{} 연결하는 중", game), true, 2};
    case records::SessionState::Connected: {
      // Game ping is preferred; node ping is used only when no game ping is present.
      auto ping = session.game_ping ? session.game_ping : session.node_ping;
      if (!ping) return {fmt::format("{} 연결됨", game), true, 1};
      return {fmt::format("{} 연결됨 \u00b7 {}ms", game, whole_ms(*ping)), true, 1};
    }
    case records::SessionState::Reconnecting:
      return {fmt::format("{} 다시 연결하는 중", game), true, 2};
  }
  // Reached only for a state value outside the three cases above.
  return {"연결 안 됨", false, 0};
}

// The image index equals the level: 0 is plain, 1 has the connected badge and 2 has the connecting
// badge.
Tray::Tray(TrayView& view, RgbaImage icon)
    : view_(view),
      icons_{icon, badge_icon(icon, kConnectedBadge), badge_icon(icon, kConnectingBadge)} {}

void Tray::set_status(const TrayStatus& status) {
  std::lock_guard lock(mutex_);
  // An identical status makes no view calls.
  if (last_ && *last_ == status) return;
  view_.set_status_text(status.text);
  view_.set_stop_enabled(status.stop_enabled);
  if (view_.has_icon()) {
    view_.set_tooltip("Pomu \u00b7 " + status.text);
    // The image is replaced only when the level changes, so a new ping alone keeps the current
    // icon.
    if (!last_ || last_->level != status.level) {
      // Levels above 2 use the last image.
      view_.set_icon(icons_[std::min<std::size_t>(status.level, icons_.size() - 1)]);
    }
  }
  // Stored even when there is no icon.
  last_ = status;
}

}  // namespace pomu::client
