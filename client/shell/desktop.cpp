/*
 * Implements the client's desktop integration for freedesktop systems. XDG folder lookup feeds the
 * configuration folder, the autostart entry and the window-state file. Notifications go over the
 * session D-Bus without waiting and report failure through a callback. Starting a program reads
 * its first bytes for a PE header to choose between Wine and direct execution, and pe_file_icon
 * maps the file to read its icon resources. SingleInstance serialises start-ups with a lock file,
 * then either hands the arguments to a listening first instance over a local socket or becomes
 * that listener. Window geometry round-trips through a JSON object with four integer keys.
 */
#include "client/shell/desktop.h"

#include <unistd.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QLockFile>
#include <QProcess>
#include <QUrl>
#include <fstream>
#include <system_error>

#include "client/app_context.h"
#include "client/pe_icons.h"
#include "records/json.h"

namespace pomu::client {

namespace {

// The application identifier as a QString, used both as the notification's desktop-entry hint and
// as the instance socket's name.
QString identifier() { return QString::fromUtf8(kAppIdentifier.data(), kAppIdentifier.size()); }

}  // namespace

// Only absolute values count: a relative variable or HOME is treated like an unset one, so
// XDG_CONFIG_HOME=config falls through to $HOME/.config.
std::optional<std::filesystem::path> xdg_folder(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  if (value && *value == '/') return value;
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return std::filesystem::path(home) / fallback;
  return std::nullopt;
}

// For example, XDG_CONFIG_HOME=/home/u/.cfg gives /home/u/.cfg/<identifier>.
std::optional<std::filesystem::path> config_folder() {
  auto config = xdg_folder("XDG_CONFIG_HOME", ".config");
  if (!config) return std::nullopt;
  return *config / std::string(kAppIdentifier);
}

// Shares the XDG config base with config_folder, but sits in its autostart subfolder rather than
// under the identifier folder.
std::optional<std::filesystem::path> autostart_entry() {
  auto config = xdg_folder("XDG_CONFIG_HOME", ".config");
  if (!config) return std::nullopt;
  return *config / "autostart" / (std::string(kAppIdentifier) + ".desktop");
}

// Enabled means a regular file exists at the entry path; an error from the check, such as a denied
// permission, reads as disabled instead of throwing.
bool autostart_enabled() {
  auto entry = autostart_entry();
  std::error_code ec;
  return entry && std::filesystem::is_regular_file(*entry, ec);
}

// Quoting is all or nothing: an empty argument or any reserved character wraps the whole argument
// in double quotes, and a percent sign is always doubled because Exec= treats % as a field code.
// Traced: /opt/my app/run has a space, so it becomes "/opt/my app/run"; /usr/bin/run stays bare;
// 50% becomes "50%%" quoted, since % is reserved.
QString desktop_exec_argument(const QString& argument) {
  static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`=%");
  bool quote = argument.isEmpty();
  for (QChar c : argument) quote = quote || reserved.contains(c);
  QString out;
  for (QChar c : argument) {
    if (c == '%') {
      out += "%%";
      continue;
    }
    // Inside quotes only these four characters take a backslash, so a$b becomes "a\$b".
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
  }
  return quote ? '"' + out + '"' : out;
}

Result<void> enable_autostart(const QString& program) {
  auto entry = autostart_entry();
  if (!entry) return fail("cannot write the autostart entry: the user has no home folder");
  std::error_code ec;
  // The error is not checked here; if the folder is still missing, the open below fails and its
  // error string is what gets reported.
  std::filesystem::create_directories(entry->parent_path(), ec);
  // The program is quoted as one Exec argument followed by --hidden; Name and Icon come from the
  // product and package constants.
  QString text = QStringLiteral(
                     "[Desktop Entry]\nType=Application\nName=%1\nExec=%2 --hidden\n"
                     "Icon=%3\nTerminal=false\nX-GNOME-Autostart-enabled=true\n")
                     .arg(QString::fromUtf8(kProductName.data(), kProductName.size()),
                          desktop_exec_argument(program),
                          QString::fromUtf8(kPackageName.data(), kPackageName.size()));
  QFile file(QString::fromStdString(entry->string()));
  // Open, write and flush all short-circuit into the same failure, whose message is QFile's error
  // string.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text.toUtf8()) < 0 ||
      !file.flush()) {
    return fail("cannot write the autostart entry: " + file.errorString().toStdString());
  }
  return {};
}

Result<void> disable_autostart() {
  auto entry = autostart_entry();
  if (!entry) return {};  // there is nowhere an entry could be
  std::error_code ec;
  // Removing a file that does not exist returns false without setting ec, so disabling an absent
  // entry succeeds.
  std::filesystem::remove(*entry, ec);
  if (ec) return fail("cannot remove the autostart entry: " + ec.message());
  return {};
}

void send_desktop_notification(const QString& title, const QString& body,
                               std::function<void()> on_failure) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  // Without a session bus the fallback runs at once, before this function returns.
  if (!bus.isConnected()) {
    on_failure();
    return;
  }
  // A plain message, not an interface object: that one would first introspect the service,
  // a second blocking call.
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.Notifications"),
      QStringLiteral("/org/freedesktop/Notifications"),
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
  QVariantMap hints;
  hints.insert(QStringLiteral("desktop-entry"), identifier());
  // The Notify arguments in order: application name, replaces-id 0 for a new notification, icon
  // name, summary, body, no actions, hints, and an expiry of -1 leaving the timeout to the server.
  call << QString::fromUtf8(kProductName.data(), kProductName.size()) << uint{0}
       << QString::fromUtf8(kPackageName.data(), kPackageName.size()) << title << body
       << QStringList{} << hints << -1;
  // Answered later: a daemon that is slow or stuck must not hold the caller up.
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), qApp);
  // The watcher is its own connection context and deletes itself once finished; parenting it to
  // qApp keeps it alive until then.
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                   [on_failure = std::move(on_failure)](QDBusPendingCallWatcher* done) {
                     if (done->isError()) on_failure();
                     done->deleteLater();
                   });
}

namespace {

// Reads up to `bytes` bytes; when the file is shorter, the failed read leaves the stream false and
// the vector shrinks to the count actually read, so a 100-byte file gives 100 bytes and an
// unopenable file gives none.
std::vector<std::uint8_t> read_head(const std::string& path, std::size_t bytes) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> out(bytes);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(bytes));
  out.resize(in ? bytes : static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return out;
}

}  // namespace

// Requires an existing regular file; the PE check comes before the executable check, so a Windows
// program without the execute bit still starts through Wine.
bool start_program(const std::string& path) {
  QFileInfo info(QString::fromStdString(path));
  if (!info.isFile()) return false;
  // Both branches start in the client's current working folder, not in the program's own folder.
  const QString folder = QDir::currentPath();
  if (is_pe_file(read_head(path, 4096))) {
    return QProcess::startDetached(QStringLiteral("wine"), {info.absoluteFilePath()}, folder);
  }
  if (!info.isExecutable()) return false;
  return QProcess::startDetached(info.absoluteFilePath(), {}, folder);
}

void open_address(const std::string& url) {
  QUrl address(QString::fromStdString(url), QUrl::StrictMode);
  // Only web addresses: the text comes from the network, and xdg-open would as gladly run
  // a local file or a desktop entry.
  if (!address.isValid() || (address.scheme() != "https" && address.scheme() != "http")) return;
  QProcess::startDetached(QStringLiteral("xdg-open"), {address.toString(QUrl::FullyEncoded)});
}

// A PNG resource is decoded as it is; any other icon is first wrapped by icon_file into ICO bytes
// for Qt's reader. An empty or unopenable file, a failed mapping, no icon resource or an
// undecodable image all give none.
std::optional<QImage> pe_file_icon(const std::string& path) {
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly) || file.size() <= 0) return std::nullopt;
  // Program files can be large: map them instead of reading them whole.
  uchar* mapped = file.map(0, file.size());
  if (!mapped) return std::nullopt;
  std::span<const std::uint8_t> bytes(mapped, static_cast<std::size_t>(file.size()));
  std::optional<QImage> image;
  if (auto icon = read_pe_icon(bytes)) {
    QImage picture;
    if (icon->png) {
      picture.loadFromData(icon->data.data(), static_cast<int>(icon->data.size()), "PNG");
    } else {
      auto ico = icon_file(*icon);
      picture.loadFromData(ico.data(), static_cast<int>(ico.size()), "ICO");
    }
    if (!picture.isNull()) image = picture;
  }
  // Unmapped on every path that mapped, whether or not an image came out.
  file.unmap(mapped);
  return image;
}

// Converting to RGBA8888 first gives the PNG an alpha channel whatever the source format; the
// buffer writes into the byte array that is then base64 encoded.
Result<std::string> png_data_url(const QImage& image) {
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  if (!image.convertToFormat(QImage::Format_RGBA8888).save(&buffer, "PNG")) {
    return fail("cannot encode the icon as PNG");
  }
  return "data:image/png;base64," + png.toBase64().toStdString();
}

namespace {

// The socket lives in XDG_RUNTIME_DIR, or else in a per-uid folder under the temporary folder (uid
// 1000 gives <tmp>/pomu-app-1000); the folder is created and limited to its owner before the path
// is built.
QString instance_socket() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  QString folder = runtime && *runtime
                       ? QString::fromLocal8Bit(runtime)
                       : QDir::tempPath() + "/pomu-app-" + QString::number(::getuid());
  QDir().mkpath(folder);
  QFile::setPermissions(folder,
                        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  return folder + "/" + identifier() + ".instance";
}

}  // namespace

// The lock is held for the whole decision and released when `lock` leaves scope, so two starts at
// the same moment cannot both find no server and both listen.
bool SingleInstance::claim(const QStringList& args, std::function<void()> on_second) {
  const QString path = instance_socket();
  // One process at a time decides who is first.
  QLockFile lock(path + ".lock");
  lock.lock();

  QLocalSocket peer;
  peer.connectToServer(path);
  // A connection within two seconds means a first instance runs: the arguments go as one
  // NUL-joined, newline-terminated line, and this process waits up to five seconds for the answer
  // before returning false.
  if (peer.waitForConnected(2000)) {
    QByteArray message = args.join(QChar(0)).toUtf8() + '\n';
    peer.write(message);
    peer.waitForBytesWritten(2000);
    peer.waitForReadyRead(5000);  // the first instance answers once it has taken the call
    return false;
  }
  // Clears a socket file left by a process that ended without closing its server, which would
  // otherwise make listen fail.
  QLocalServer::removeServer(path);
  server_ = std::make_unique<QLocalServer>();
  // Only the same user may connect to the socket.
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(path)) return true;  // run without the guard rather than not at all
  QObject::connect(
      server_.get(), &QLocalServer::newConnection, server_.get(),
      [server = server_.get(), on_second] {
        // Drains every pending connection, since several may queue behind one signal.
        while (QLocalSocket* socket = server->nextPendingConnection()) {
          QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, on_second] {
            // Waits for a whole newline-terminated line; partial data stays buffered until a later
            // readyRead.
            if (!socket->canReadLine()) return;
            socket->readAll();  // arguments and folder are not used
            on_second();
            // This reply is what ends the later instance's waitForReadyRead.
            socket->write("ok\n");
            socket->flush();
            socket->disconnectFromServer();
          });
          QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        }
      });
  return true;
}

// All four keys must be present and decode as 32-bit integers; a missing key is turned into a
// decode failure so one check covers both cases.
std::optional<QRect> load_window_state(const std::filesystem::path& file) {
  QFile in(QString::fromStdString(file.string()));
  if (!in.open(QIODevice::ReadOnly)) return std::nullopt;
  const std::string text = in.readAll().toStdString();
  auto json = records::parse_json(text);
  if (!json) return std::nullopt;
  int values[4];
  const char* keys[] = {"x", "y", "width", "height"};
  for (int i = 0; i < 4; ++i) {
    auto read = json->find(keys[i])
                    ? records::read_json<std::int32_t>(*json->find(keys[i]))
                    : records::Decoded<std::int32_t>(std::unexpected(records::DecodeError{}));
    if (!read) return std::nullopt;
    values[i] = *read;
  }
  // Negative x or y is kept, for windows placed left of or above the origin; a width or height of
  // 0 or less, as in {"x":0,"y":0,"width":0,"height":600}, gives none.
  if (values[2] <= 0 || values[3] <= 0) return std::nullopt;
  return QRect(values[0], values[1], values[2], values[3]);
}

// Nothing is reported on failure: an uncreatable folder or unwritable file simply leaves the
// earlier file, or none.
void save_window_state(const std::filesystem::path& file, const QRect& geometry) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  records::JsonWriter writer;
  writer.begin_object();
  // The comma operator pairs each key with its value in one statement; load reads the values by
  // key.
  writer.key("x"), writer.signed_integer(geometry.x());
  writer.key("y"), writer.signed_integer(geometry.y());
  writer.key("width"), writer.signed_integer(geometry.width());
  writer.key("height"), writer.signed_integer(geometry.height());
  writer.end_object();
  std::ofstream(file, std::ios::binary | std::ios::trunc) << writer.text();
}

}  // namespace pomu::client
