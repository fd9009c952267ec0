#pragma once

// What the client's logic needs from the shell around it: the service link, the window,
// events to the page, notifications, the folder dialog and starting programs. The Qt shell
// implements it; tests hand in fakes. Every call may come from any thread.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "client/app_context.h"
#include "ipc/pipe_request.h"
#include "records/pipe_messages.h"

namespace pomu::client {

class PrefStore;
class Tray;

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // One exchange with the service (`pipe_request`), given up at `deadline`.
  virtual Result<records::Response> request(const records::Request& request,
                                            ipc::Clock::time_point deadline) = 0;
  // The same with the time the request's work may take at the service.
  Result<records::Response> request(const records::Request& request) {
    return this->request(request, ipc::Clock::now() + ipc::exchange_time(request));
  }

  virtual PrefStore& prefs() = 0;

  // Shows, restores and focuses the window; nothing when it does not exist.
  virtual void show_main_window() = 0;
  virtual void hide_main_window() = 0;
  virtual void minimize_main_window() = 0;
  // Whether a tray host shows our icon now; without one, nothing may hide into the tray.
  virtual bool tray_available() = 0;
  // Visible and holding the keyboard focus; a failing query counts as false.
  virtual bool main_window_focused() = 0;
  // Sends an event with the payload null to every listener of the page.
  virtual void emit_event(std::string_view name) = 0;
  // A desktop notification; failures are ignored.
  virtual void notify(const std::string& title, const std::string& body) = 0;
  // Ends the application with `code` once its loop gets there.
  virtual void exit(int code) = 0;

  // A modal folder chooser; the chosen folder, or none when cancelled.
  virtual std::optional<std::string> pick_folder(
      const std::string& title, const std::optional<std::filesystem::path>& start) = 0;
  // Opens an address in the user's default handler; the outcome is not reported.
  virtual void open_url(const std::string& url) = 0;
  // Starts a program file without waiting for it; false when it could not be started.
  virtual bool launch_program(const std::string& path) = 0;
  // The program file's icon as a PNG data URL.
  virtual Result<std::string> exe_icon_data_url(const std::string& path) = 0;
};

// The window's inside in physical pixels.
struct WindowSize {
  int width = 0;
  int height = 0;
};

// What the page's own operations act on besides AppHandle: its window, its events, the login
// autostart and the client's launch. Called on the user-interface thread only.
class PageHost : public AppHandle {
 public:
  virtual const AppContext& context() const = 0;
  // The process's arguments.
  virtual std::span<const std::string> launch_args() const = 0;

  // False while the window does not exist; the calls below need it.
  virtual bool window_exists() = 0;
  virtual void window_show() = 0;
  // Saves the window's size and position, then hides it.
  virtual void window_hide() = 0;
  virtual void window_minimize() = 0;
  virtual void window_set_focus() = 0;
  // The system moves the window with the pressed button.
  virtual void window_start_dragging() = 0;
  virtual void window_toggle_maximize() = 0;
  virtual bool window_is_visible() = 0;
  virtual bool window_is_maximized() = 0;
  virtual bool window_is_minimized() = 0;
  virtual bool window_is_focused() = 0;
  virtual WindowSize window_inner_size() = 0;
  virtual double window_scale_factor() = 0;
  virtual std::string window_title() = 0;

  // Sends an event with its payload (JSON) to every listener of the page.
  virtual void send_event(std::string_view name, std::string_view payload_json) = 0;

  virtual bool autostart_is_enabled() = 0;
  virtual Result<void> autostart_enable() = 0;
  virtual Result<void> autostart_disable() = 0;
};

}  // namespace pomu::client
