#pragma once

// What the client's logic needs from the shell around it: the service link, the window,
// events to the page, notifications, the folder dialog and starting programs. The Qt shell
// implements it; tests hand in fakes. Every call may come from any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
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

}  // namespace pomu::client
