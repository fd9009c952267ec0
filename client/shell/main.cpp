// pomu_app: the desktop client.

#include <pthread.h>
#include <unistd.h>

#include <QApplication>
#include <QIcon>
#include <cstdio>
#include <optional>

#include "client/app_context.h"
#include "client/shell/asset_scheme.h"
#include "client/shell/desktop.h"
#include "client/shell/shell.h"
#include "client/shell/shell_state.h"

namespace pomu::client {

namespace {

// The context is built on a start-up thread of its own with an 8 MiB stack.
std::optional<AppContext> build_context_on_startup_thread() {
  struct Job {
    std::optional<AppContext> context;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    try {
      static_cast<Job*>(arg)->context = build_app_context();
    } catch (...) {
    }
    return nullptr;
  };
  int started = pthread_create(&thread, &attr, body, &job);
  pthread_attr_destroy(&attr);
  if (started != 0) return std::nullopt;
  pthread_join(thread, nullptr);
  return std::move(job.context);
}

QIcon app_icon() {
  QIcon icon;
  for (int size : {16, 24, 32, 48, 64, 256}) {
    icon.addFile(QStringLiteral(":/icons/pomu-app-%1.png").arg(size), QSize(size, size));
  }
  return icon;
}

}  // namespace

int client_main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto context = build_context_on_startup_thread();
  if (!context) {
    std::fprintf(stderr, "error while running Pomu: the application context could not be built\n");
    return 101;
  }

  register_asset_scheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  // Qt keeps compiled shaders in the user's cache folder; without one it would write them
  // beside the root folder.
  if (!xdg_folder("XDG_CACHE_HOME", ".cache")) {
    QCoreApplication::setAttribute(Qt::AA_DisableShaderDiskCache);
  }
  // Deleted by hand at the end: its destructor shuts the web engine down, which writes the
  // page's storage out; everything else is left to the end of the process.
  auto* app = new QApplication(argc, argv);
  app->setApplicationName(QString::fromUtf8(kPackageName.data(), kPackageName.size()));
  app->setApplicationDisplayName(QString::fromUtf8(kProductName.data(), kProductName.size()));
  app->setApplicationVersion(QString::fromUtf8(kVersion.data(), kVersion.size()));
  app->setDesktopFileName(QString::fromUtf8(kAppIdentifier.data(), kAppIdentifier.size()));
  app->setWindowIcon(app_icon());
  // The window is only ever hidden; the client ends through quit_app or the tray.
  app->setQuitOnLastWindowClosed(false);

  Shell* shell = nullptr;
  auto* guard = new SingleInstance;
  if (!guard->claim(app->arguments(), [&shell] {
        if (shell) shell->on_second_instance();
      })) {
    return 0;
  }

  // Never destroyed: the monitor, tray and worker threads hold it until the process ends.
  shell = new Shell(std::move(*context), std::move(args));
  if (auto setup = shell->setup_app(); !setup) {
    std::fprintf(stderr, "error while running Pomu: %s\n", setup.error().chain().c_str());
    return 101;
  }
  const int code = app->exec();
  shell->save_window_state();
  begin_shutdown();
  shell->close_page();
  delete app;
  // Worker, tray and monitor threads are never joined; end without static teardown.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

}  // namespace pomu::client

int main(int argc, char** argv) { return pomu::client::client_main(argc, argv); }
