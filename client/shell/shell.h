#pragma once

// The Qt shell around the client's logic: the frameless window with the page, the asset
// scheme, the bridge, the tray, notifications, the single-instance guard, window-state
// memory and login autostart.

#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <memory>
#include <string>
#include <vector>

#include "client/app_context.h"
#include "client/app_handle.h"
#include "client/prefs.h"
#include "client/tray.h"

class QAction;
class QLocalServer;
class QMenu;
class QWebEngineProfile;

namespace pomu::client {

class Bridge;
class MainWindow;
class QtTrayView;

class Shell : public QObject, public PageHost {
  Q_OBJECT

 public:
  Shell(AppContext context, std::vector<std::string> args);
  ~Shell() override;

  // `setup_app`: preferences, tray, status monitor; then the window, created hidden.
  Result<void> setup_app();

  // AppHandle
  using AppHandle::request;
  Result<records::Response> request(const records::Request& request,
                                    ipc::Clock::time_point deadline) override;
  PrefStore& prefs() override { return prefs_; }
  void show_main_window() override;
  void hide_main_window() override;
  void minimize_main_window() override;
  bool tray_available() override;
  bool main_window_focused() override;
  void emit_event(std::string_view name) override;
  void notify(const std::string& title, const std::string& body) override;
  void exit(int code) override;
  std::optional<std::string> pick_folder(
      const std::string& title, const std::optional<std::filesystem::path>& start) override;
  void open_url(const std::string& url) override;
  bool launch_program(const std::string& path) override;
  Result<std::string> exe_icon_data_url(const std::string& path) override;

  // PageHost
  const AppContext& context() const override { return context_; }
  std::span<const std::string> launch_args() const override { return args_; }
  bool window_exists() override;
  void window_show() override;
  void window_hide() override;
  void window_minimize() override;
  void window_set_focus() override;
  void window_start_dragging() override;
  void window_toggle_maximize() override;
  bool window_is_visible() override;
  bool window_is_maximized() override;
  bool window_is_minimized() override;
  bool window_is_focused() override;
  WindowSize window_inner_size() override;
  double window_scale_factor() override;
  std::string window_title() override;
  void send_event(std::string_view name, std::string_view payload_json) override;
  bool autostart_is_enabled() override;
  Result<void> autostart_enable() override;
  Result<void> autostart_disable() override;

  // `on_second_instance`: the second launch's arguments and folder are not used.
  void on_second_instance();

  // Saves the window's size and position (window-state memory).
  void save_window_state();
  // Tears the page down so its storage is flushed before the process ends.
  void close_page();

 private:
  Result<void> setup_tray();
  void create_window();
  void restore_window_state();

  AppContext context_;
  std::vector<std::string> args_;
  PrefStore prefs_;
  std::unique_ptr<QtTrayView> tray_view_;
  std::unique_ptr<Tray> tray_;
  QSystemTrayIcon* tray_icon_ = nullptr;
  QMenu* tray_menu_ = nullptr;
  QWebEngineProfile* profile_ = nullptr;
  QPointer<MainWindow> window_;
  Bridge* bridge_ = nullptr;
};

}  // namespace pomu::client
