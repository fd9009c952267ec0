#pragma once

// The freedesktop side of the shell: login autostart, notifications over D-Bus, starting
// programs and addresses, program icons, the single-instance guard and window-state memory.

#include <QImage>
#include <QLocalServer>
#include <QRect>
#include <QString>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace pomu::client {

// An XDG base folder: `variable` when it holds an absolute path, else `fallback` in the
// home folder; none without either (a service account, a broken session), so that nothing
// lands in the root folder.
std::optional<std::filesystem::path> xdg_folder(const char* variable, const char* fallback);

// The per-user configuration folder of the client (XDG config home + identifier); none when
// the user has no home folder, and then nothing is kept across runs.
std::optional<std::filesystem::path> config_folder();

// The autostart entry: ~/.config/autostart/<identifier>.desktop starting us with --hidden;
// none without a configuration folder, and enabling then fails.
std::optional<std::filesystem::path> autostart_entry();
bool autostart_enabled();
Result<void> enable_autostart(const QString& program);
Result<void> disable_autostart();
// One Exec= argument quoted by the desktop entry rules.
QString desktop_exec_argument(const QString& argument);

// Sends one notification to the desktop's notification service without waiting for it;
// `on_failure` runs later, on the calling thread, when none took it. Call on a thread with
// an event loop.
void send_desktop_notification(const QString& title, const QString& body,
                               std::function<void()> on_failure);

// Starts a program file without waiting: a PE program through Wine, another runnable file
// directly; both in the current folder. False when nothing could be started.
bool start_program(const std::string& path);
// Opens an http(s) address in the user's default handler.
void open_address(const std::string& url);

// The icon of a PE program file's own resources, or none.
std::optional<QImage> pe_file_icon(const std::string& path);
// "data:image/png;base64,..." of the image.
Result<std::string> png_data_url(const QImage& image);

// The per-user guard: the first instance listens, later ones hand over and end.
class SingleInstance {
 public:
  // True when this process is the first; false after handing over to the running one.
  // `on_second` runs in the first instance (on its UI thread) for every later start.
  bool claim(const QStringList& args, std::function<void()> on_second);

 private:
  std::unique_ptr<QLocalServer> server_;
};

// Saved window geometry (size and position only).
std::optional<QRect> load_window_state(const std::filesystem::path& file);
void save_window_state(const std::filesystem::path& file, const QRect& geometry);

}  // namespace pomu::client
