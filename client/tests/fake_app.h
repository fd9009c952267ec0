/*
 * A scripted PageHost for tests. request records each request's compact text and deadline, then
 * answers from a list of replies. Every other method either appends a line to calls, events or
 * notifications, or returns a field the test set beforehand. A test sets the fields, runs the
 * client code, then compares the recorded vectors.
 */
#pragma once

// A PageHost that records what the client's logic and the page ask of the shell, with a
// scripted service behind it.

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "client/app_handle.h"
#include "client/prefs.h"

namespace pomu::client::testing {

class FakeApp : public PageHost {
 public:
  // The service's replies, in order; when they run out, the last one repeats. An empty
  // script means the service is not running.
  std::vector<Result<records::Response>> replies;
  std::vector<std::string> requests;              // compact request texts, in order
  std::vector<ipc::Clock::time_point> deadlines;  // each request's, in order
  std::vector<std::pair<std::string, std::string>> notifications;
  std::vector<std::string> events;
  std::vector<std::string> calls;  // window, exit, open, launch and autostart calls
  std::vector<std::string> args;   // the process's
  bool window = true;
  bool focused = false;
  bool tray = true;
  bool launch_ok = true;
  std::optional<std::string> folder_choice;
  std::optional<std::filesystem::path> dialog_start;
  std::string dialog_title;
  PrefStore store;

  using AppHandle::request;
  // Records the request and its deadline before answering, even when there is no service, so tests
  // can see the stop sent after a failed state query. With replies {a, b} the answers are a, b, b,
  // b; next_ keeps counting and std::min holds the index at the last reply.
  Result<records::Response> request(const records::Request& request,
                                    ipc::Clock::time_point deadline) override {
    requests.push_back(records::encode_request(request));
    deadlines.push_back(deadline);
    // os_error(2) is what the tests expect when the service is not running.
    if (replies.empty()) return fail(os_error(2));
    std::size_t i = std::min(next_++, replies.size() - 1);
    return replies[i];
  }
  PrefStore& prefs() override { return store; }
  void show_main_window() override { calls.push_back("show"); }
  void hide_main_window() override { calls.push_back("hide"); }
  void minimize_main_window() override { calls.push_back("minimize"); }
  bool tray_available() override { return tray; }
  bool main_window_focused() override { return focused; }
  void emit_event(std::string_view name) override { events.emplace_back(name); }
  void notify(const std::string& title, const std::string& body) override {
    notifications.emplace_back(title, body);
  }
  // Records the exit code instead of ending the process, so quitting tests can look for "exit 0".
  void exit(int code) override { calls.push_back("exit " + std::to_string(code)); }
  std::optional<std::string> pick_folder(
      const std::string& title, const std::optional<std::filesystem::path>& start) override {
    dialog_title = title;
    dialog_start = start;
    calls.push_back("pick_folder");
    return folder_choice;
  }
  void open_url(const std::string& url) override { calls.push_back("open " + url); }
  bool launch_program(const std::string& path) override {
    calls.push_back("launch " + path);
    return launch_ok;
  }
  // Always succeeds with a fixed data URL.
  Result<std::string> exe_icon_data_url(const std::string& path) override {
    calls.push_back("icon " + path);
    return std::string("data:image/png;base64,AAAA");
  }

  const AppContext& context() const override { return context_; }
  std::span<const std::string> launch_args() const override { return args; }
  bool window_exists() override { return window; }
  void window_show() override { calls.push_back("window show"); }
  void window_hide() override { calls.push_back("window hide"); }
  void window_minimize() override { calls.push_back("window minimize"); }
  void window_set_focus() override { calls.push_back("window set_focus"); }
  void window_start_dragging() override { calls.push_back("window start_dragging"); }
  void window_toggle_maximize() override { calls.push_back("window toggle_maximize"); }
  // Visibility and window state are fixed; only focus follows the focused field.
  bool window_is_visible() override { return true; }
  bool window_is_maximized() override { return false; }
  bool window_is_minimized() override { return false; }
  bool window_is_focused() override { return focused; }
  WindowSize window_inner_size() override { return {880, 1680}; }
  double window_scale_factor() override { return 2; }
  std::string window_title() override { return "Pomu"; }
  // Records "name payload", while emit_event records only the name, so both kinds share the events
  // vector and stay distinguishable.
  void send_event(std::string_view name, std::string_view payload_json) override {
    events.push_back(std::string(name) + " " + std::string(payload_json));
  }
  bool autostart_is_enabled() override { return false; }
  Result<void> autostart_enable() override {
    calls.push_back("autostart enable");
    return {};
  }
  Result<void> autostart_disable() override {
    calls.push_back("autostart disable");
    return {};
  }

 private:
  // Each fake builds its own context.
  AppContext context_ = build_app_context();
  std::size_t next_ = 0;
};

}  // namespace pomu::client::testing
