#pragma once

// An AppHandle that records what the client's logic asks of the shell, with a scripted
// service behind it.

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "client/app_handle.h"
#include "client/prefs.h"

namespace pomu::client::testing {

class FakeApp : public AppHandle {
 public:
  // The service's replies, in order; when they run out, the last one repeats. An empty
  // script means the service is not running.
  std::vector<Result<records::Response>> replies;
  std::vector<std::string> requests;              // compact request texts, in order
  std::vector<ipc::Clock::time_point> deadlines;  // each request's, in order
  std::vector<std::pair<std::string, std::string>> notifications;
  std::vector<std::string> events;
  std::vector<std::string> calls;  // window, exit, open and launch calls
  bool focused = false;
  bool tray = true;
  bool launch_ok = true;
  std::optional<std::string> folder_choice;
  std::optional<std::filesystem::path> dialog_start;
  std::string dialog_title;
  PrefStore store;

  using AppHandle::request;
  Result<records::Response> request(const records::Request& request,
                                    ipc::Clock::time_point deadline) override {
    requests.push_back(records::encode_request(request));
    deadlines.push_back(deadline);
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
  Result<std::string> exe_icon_data_url(const std::string& path) override {
    calls.push_back("icon " + path);
    return std::string("data:image/png;base64,AAAA");
  }

 private:
  std::size_t next_ = 0;
};

}  // namespace pomu::client::testing
