#pragma once

// The tray's model: what one service state looks like in the tray (text, stop item, badge
// level), the badged icons, and applying a status only when something changed.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "records/status.h"

namespace pomu::client {

// Pixels row by row, four bytes each (red, green, blue, alpha).
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
  friend bool operator==(const RgbaImage&, const RgbaImage&) = default;
};

struct Rgb {
  std::uint8_t r, g, b;
};
inline constexpr Rgb kConnectedBadge{0x2F, 0x7C, 0xF6};
inline constexpr Rgb kConnectingBadge{0xE0, 0xA3, 0x41};

// A copy with a filled disc in `colour` inside a white ring in the bottom-right corner.
RgbaImage badge_icon(const RgbaImage& image, Rgb colour);

struct TrayStatus {
  std::string text;
  bool stop_enabled = false;
  std::uint8_t level = 0;  // 0 plain icon, 1 blue badge, 2 amber badge
  friend bool operator==(const TrayStatus&, const TrayStatus&) = default;
};

TrayStatus tray_status(const std::optional<records::AppState>& state);

// The tray as the platform shows it. Calls come from the status monitor's thread; an
// implementation carries them over to its user-interface thread.
class TrayView {
 public:
  virtual ~TrayView() = default;
  virtual void set_status_text(const std::string& text) = 0;
  virtual void set_stop_enabled(bool enabled) = 0;
  // False when the tray icon does not exist (then neither tooltip nor image is set).
  virtual bool has_icon() = 0;
  virtual void set_tooltip(const std::string& text) = 0;
  virtual void set_icon(const RgbaImage& image) = 0;
};

class Tray {
 public:
  // icons[0] = `icon`, icons[1] and [2] its blue and amber badged copies.
  Tray(TrayView& view, RgbaImage icon);

  void set_status(const TrayStatus& status);
  const std::array<RgbaImage, 3>& icons() const { return icons_; }

 private:
  TrayView& view_;
  std::array<RgbaImage, 3> icons_;
  std::mutex mutex_;
  std::optional<TrayStatus> last_;
};

}  // namespace pomu::client
