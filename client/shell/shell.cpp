/*
 * Implements Shell, which ties the web page, the window, the tray and the desktop helpers to the
 * commands and the status monitor. Construction builds the profile, the bridge channel and its
 * injected script, the window with its restored geometry, and starts loading the page; setup_app
 * then loads preferences, builds the tray and starts the monitor on a detached thread. Methods
 * reached from other threads go through on_ui, which blocks for a result, or post_ui, which queues
 * without waiting; both do nothing once shutdown has begun. The window_* methods touch the widget
 * directly, so they need the user-interface thread and an existing window.
 */
#include "client/shell/shell.h"

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QMenu>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWindow>
#include <thread>
#include <type_traits>

#include "client/commands.h"
#include "client/monitor.h"
#include "client/shell/asset_scheme.h"
#include "client/shell/bridge.h"
#include "client/shell/desktop.h"
#include "client/shell/main_window.h"
#include "client/shell/shell_state.h"
#include "client/shell/tray_view.h"
#include "ipc/pipe_request.h"

namespace pomu::client {

namespace {

// Runs `f` on the user-interface thread and waits for its result.
template <class F>
auto on_ui(F f) -> decltype(f()) {
  using R = decltype(f());
  // Once shutdown starts, callers get a default-constructed result, such as false or an empty
  // optional, instead of blocking on a loop that may have stopped.
  if (shutting_down()) return R{};
  // On the UI thread f runs directly; a blocking queued call from that thread would deadlock.
  if (QThread::currentThread() == qApp->thread()) return f();
  if constexpr (std::is_void_v<R>) {
    QMetaObject::invokeMethod(qApp, std::move(f), Qt::BlockingQueuedConnection);
  } else {
    // invokeMethod stores f's return value here before the blocking call returns.
    R result{};
    QMetaObject::invokeMethod(qApp, std::move(f), Qt::BlockingQueuedConnection, &result);
    return result;
  }
}

// Runs `f` on the user-interface thread without waiting.
template <class F>
void post_ui(F f) {
  // Dropped silently once shutdown has begun.
  if (shutting_down()) return;
  if (QThread::currentThread() == qApp->thread()) {
    f();
  } else {
    QMetaObject::invokeMethod(qApp, std::move(f), Qt::QueuedConnection);
  }
}

QString qstr(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// None without a configuration folder; geometry is then neither restored nor saved.
std::optional<std::filesystem::path> window_state_file() {
  auto folder = config_folder();
  if (!folder) return std::nullopt;
  return *folder / "window-state.json";
}

}  // namespace

Shell::Shell(AppContext context, std::vector<std::string> args)
    : context_(std::move(context)), args_(std::move(args)) {
  create_window();
}

Shell::~Shell() = default;

void Shell::create_window() {
  // The page's storage lives in the user's data folder; without one the profile keeps
  // everything in memory rather than write beside the root folder.
  if (xdg_folder("XDG_DATA_HOME", ".local/share")) {
    // The name makes the profile keep its storage on disk; the unnamed one below is off the
    // record.
    profile_ = new QWebEngineProfile(QStringLiteral("pomu"), this);
    // A data folder without a cache folder keeps storage on disk but the HTTP cache in memory.
    if (!xdg_folder("XDG_CACHE_HOME", ".cache")) {
      profile_->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    }
  } else {
    profile_ = new QWebEngineProfile(this);
  }
  // Every request on the asset scheme is served by this handler, given the policy text.
  profile_->installUrlSchemeHandler(QByteArray(kAssetScheme.data(), kAssetScheme.size()),
                                    new AssetSchemeHandler(context_.policy.text, this));

  auto* page = new Page(profile_, this);
  // The bridge takes the shell as its PageHost and is published to the page under the name pomu.
  bridge_ = new Bridge(*this);
  auto* channel = new QWebChannel(page);
  channel->registerObject(QStringLiteral("pomu"), bridge_);
  page->setWebChannel(channel, QWebEngineScript::MainWorld);

  QFile channel_js(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  QFile shim_js(QStringLiteral(":/shell/bridge_shim.js"));
  // The two files are joined so the channel library is defined before the shim runs; the script is
  // injected at document creation into the main world, top frame only, the world the channel was
  // set on.
  channel_js.open(QIODevice::ReadOnly);
  shim_js.open(QIODevice::ReadOnly);
  QWebEngineScript script;
  script.setName(QStringLiteral("pomu-bridge"));
  script.setSourceCode(QString::fromUtf8(channel_js.readAll() + "\n" + shim_js.readAll()));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  page->scripts().insert(script);

  // `handle_window_event`: the close is prevented; the page decides what it means, unless
  // there is no tray to hide into.
  window_ = new MainWindow(page, [this] { on_close_request(*this); });
  // Frameless, so moving and resizing come from window_start_dragging and MainWindow's edge
  // handling.
  window_->setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
  window_->setWindowTitle(qstr(context_.window.title));
  window_->setWindowIcon(qApp->windowIcon());
  window_->setMinimumSize(context_.window.min_width, context_.window.min_height);
  // The context's size comes first; restore_window_state may replace it.
  window_->resize(context_.window.width, context_.window.height);
  restore_window_state();
  // Kept as the user leaves it, also when the client never gets to quit (the computer shuts
  // down with it): written once the window has stayed put for a moment.
  auto* settle = new QTimer(this);
  settle->setSingleShot(true);
  settle->setInterval(500);
  // Each move or resize restarts the 500 ms single-shot timer, so a drag writes once, half a
  // second after it stops; a hidden window is not written.
  connect(settle, &QTimer::timeout, this, [this] {
    if (window_ && window_->isVisible()) save_window_state();
  });
  window_->on_geometry_change([settle] { settle->start(); });
  page->load(QUrl(QStringLiteral("%1://%2/%3")
                      .arg(qstr(kAssetScheme), qstr(kAssetHost), qstr(context_.window.page))));
}

void Shell::restore_window_state() {
  auto file = window_state_file();
  auto saved = file ? load_window_state(*file) : std::nullopt;
  if (saved) {
    // A saved rectangle is used only when it overlaps some screen's available area, so one saved
    // on a screen no longer present falls through to centring; its size is raised to at least the
    // minimum.
    for (QScreen* screen : QGuiApplication::screens()) {
      if (screen->availableGeometry().intersects(*saved)) {
        window_->resize(saved->size().expandedTo(window_->minimumSize()));
        window_->move(saved->topLeft());
        return;
      }
    }
  }
  // Centring traced: for a 1920x1080 area at the origin and a 1000x700 window, QRect's centre
  // 959,539 minus 500,350 plus 1,1 gives 460,190.
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect area = screen->availableGeometry();
    window_->move(area.center() - QPoint(window_->width() / 2, window_->height() / 2) +
                  QPoint(1, 1));
  }
}

void Shell::save_window_state() {
  auto file = window_state_file();
  if (!window_ || !file) return;
  // Size and position only: a maximised window is remembered at its normal size.
  pomu::client::save_window_state(
      *file, window_->isMaximized() ? window_->normalGeometry() : window_->geometry());
}

void Shell::close_page() {
  if (!window_) return;
  // Pages first, then their profile: dropping the profile writes its storage out.
  Page* page = window_->page();
  delete window_.data();
  delete page;
  delete profile_;
  profile_ = nullptr;
}

Result<void> Shell::setup_tray() {
  // The status and stop entries start disabled; both are handed to tray_view_ so the tray logic
  // can change them later.
  tray_menu_ = new QMenu();
  QAction* status = tray_menu_->addAction(QStringLiteral("연결 안 됨"));
  status->setEnabled(false);
  tray_menu_->addSeparator();
  QAction* open = tray_menu_->addAction(QStringLiteral("Pomu 열기"));
  QAction* stop = tray_menu_->addAction(QStringLiteral("연결 끊기"));
  stop->setEnabled(false);
  tray_menu_->addSeparator();
  QAction* quit = tray_menu_->addAction(QStringLiteral("종료"));

  QIcon icon = qApp->windowIcon();
  // A missing or undrawable icon ends setup with an error before any tray icon exists.
  if (icon.isNull()) return fail("the application has no icon");
  QImage image = icon.pixmap(32, 32).toImage();
  if (image.isNull()) return fail("the application icon cannot be drawn");

  tray_icon_ = new QSystemTrayIcon(icon, this);
  tray_icon_->setToolTip(qstr(kProductName));
  tray_icon_->setContextMenu(tray_menu_);

  // `on_tray_menu`: the confirmations ask the service first, so they run off this thread.
  connect(open, &QAction::triggered, this, [this] { show_main_window(); });
  connect(stop, &QAction::triggered, this,
          [this] { std::thread([this] { confirm_or_stop(*this, "confirm-stop"); }).detach(); });
  connect(quit, &QAction::triggered, this,
          [this] { std::thread([this] { confirm_or_quit(*this, "confirm-quit"); }).detach(); });
  // `on_tray_click`: a left click brings the window forward; the right one opens the menu.
  connect(tray_icon_, &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason why) {
            if (why == QSystemTrayIcon::Trigger) show_main_window();
          });
  tray_icon_->show();

  tray_view_ = std::make_unique<QtTrayView>(tray_icon_, status, stop);
  // The Tray receives the icon drawn at 32 pixels and converted by from_qimage.
  tray_ = std::make_unique<Tray>(*tray_view_, from_qimage(image));
  return {};
}

Result<void> Shell::setup_app() {
  // Given the configuration folder, which may be none.
  prefs_.load(config_folder());
  if (auto tray = setup_tray(); !tray) return tray;
  try {
    // The monitor runs on a detached thread and uses the tray built above, so setup_tray must
    // succeed first.
    std::thread([this] { status_monitor(*this, *tray_); }).detach();
  } catch (const std::system_error& e) {
    return fail(std::string("cannot start the status monitor: ") + e.what());
  }
  return {};
}

Result<records::Response> Shell::request(const records::Request& request,
                                         ipc::Clock::time_point deadline) {
  // Every service request goes over the pipe with the caller's deadline.
  return ipc::pipe_request(request, deadline);
}

void Shell::show_main_window() {
  post_ui([this] {
    if (!window_) return;
    window_->show();
    // Clears only the minimised bit, leaving a maximised or full-screen state as it was.
    if (window_->isMinimized())
      window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
    window_->raise();
    window_->activateWindow();
  });
}

void Shell::on_second_instance() { show_main_window(); }

void Shell::hide_main_window() {
  post_ui([this] {
    if (!window_) return;
    // Saved before hiding, since the settle timer skips hidden windows.
    save_window_state();
    window_->hide();
  });
}

void Shell::minimize_main_window() {
  post_ui([this] {
    if (!window_) return;
    save_window_state();
    window_->showMinimized();
  });
}

bool Shell::tray_available() {
  // Asked anew each time: a tray host may come or go while we run.
  return on_ui([] { return QSystemTrayIcon::isSystemTrayAvailable(); });
}

bool Shell::main_window_focused() {
  return on_ui([this] { return window_ && window_->isVisible() && window_->isActiveWindow(); });
}

void Shell::emit_event(std::string_view name) {
  post_ui([this, name = qstr(name)] {
    trace("event", name.toStdString());
    // Events sent this way always carry a JSON null payload.
    bridge_->send_event(name, QStringLiteral("null"));
  });
}

void Shell::notify(const std::string& title, const std::string& body) {
  trace("notify", title);
  // Title and body become QStrings before queuing, so the lambda holds its own copies.
  post_ui([this, title = qstr(title), body = qstr(body)] {
    // Without a notification service, the tray's own balloon.
    send_desktop_notification(title, body, [this, title, body] {
      // The balloon needs the tray icon; without one the notification is dropped.
      if (tray_icon_) tray_icon_->showMessage(title, body, qApp->windowIcon());
    });
  });
}

void Shell::exit(int code) {
  if (shutting_down()) return;
  // Queued, so a caller on any thread returns before the event loop ends; exec then returns this
  // code.
  QMetaObject::invokeMethod(
      qApp, [code] { QCoreApplication::exit(code); }, Qt::QueuedConnection);
}

std::optional<std::string> Shell::pick_folder(const std::string& title,
                                              const std::optional<std::filesystem::path>& start) {
  // The dialog runs on the UI thread with the window as parent; a cancel yields an empty string,
  // which becomes none. Capturing by reference works because on_ui waits for the lambda or skips
  // it.
  return on_ui([&]() -> std::optional<std::string> {
    QString chosen = QFileDialog::getExistingDirectory(
        window_, qstr(title), start ? QString::fromStdString(start->string()) : QString());
    if (chosen.isEmpty()) return std::nullopt;
    return chosen.toStdString();
  });
}

void Shell::open_url(const std::string& url) { open_address(url); }

bool Shell::launch_program(const std::string& path) { return start_program(path); }

Result<std::string> Shell::exe_icon_data_url(const std::string& path) {
  std::error_code ec;
  // A missing path fails with ENOENT's message before any icon lookup.
  if (!std::filesystem::exists(path, ec)) return fail(os_error(ENOENT));
  // A PE icon is read on the calling thread; only a file without one falls back to the theme.
  if (auto icon = pe_file_icon(path)) return png_data_url(*icon);
  // Icons from the desktop's theme are pixmaps, which live on the user-interface thread.
  return on_ui([&]() -> Result<std::string> {
    QIcon icon = QFileIconProvider().icon(QFileInfo(QString::fromStdString(path)));
    QImage image = icon.pixmap(256, 256).toImage();
    if (image.isNull()) return fail("no icon for this file");
    return png_data_url(image);
  });
}

bool Shell::window_exists() { return window_ != nullptr; }

void Shell::window_show() { window_->show(); }

void Shell::window_hide() {
  // Stores the geometry before hiding, as hide_main_window does, but runs directly on the caller's
  // thread.
  save_window_state();
  window_->hide();
}

void Shell::window_minimize() { window_->showMinimized(); }

void Shell::window_set_focus() {
  window_->raise();
  window_->activateWindow();
}

void Shell::window_start_dragging() {
  // The platform moves the frameless window; without a native handle nothing happens.
  if (QWindow* handle = window_->windowHandle()) handle->startSystemMove();
}

void Shell::window_toggle_maximize() {
  window_->isMaximized() ? window_->showNormal() : window_->showMaximized();
}

bool Shell::window_is_visible() { return window_->isVisible(); }
bool Shell::window_is_maximized() { return window_->isMaximized(); }
bool Shell::window_is_minimized() { return window_->isMinimized(); }
bool Shell::window_is_focused() { return window_->isVisible() && window_->isActiveWindow(); }

WindowSize Shell::window_inner_size() {
  const qreal scale = window_->devicePixelRatioF();
  // Physical pixels: an 800x600 window at scale 1.25 reports 1000x750.
  return {qRound(window_->width() * scale), qRound(window_->height() * scale)};
}

double Shell::window_scale_factor() { return window_->devicePixelRatioF(); }

std::string Shell::window_title() { return window_->windowTitle().toStdString(); }

void Shell::send_event(std::string_view name, std::string_view payload_json) {
  bridge_->send_event(qstr(name), qstr(payload_json));
}

bool Shell::autostart_is_enabled() { return autostart_enabled(); }

Result<void> Shell::autostart_enable() {
  // The running executable's own path becomes the Exec line.
  return enable_autostart(QCoreApplication::applicationFilePath());
}

Result<void> Shell::autostart_disable() { return disable_autostart(); }

}  // namespace pomu::client
