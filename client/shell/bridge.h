#pragma once

// The page's one channel object ("pomu"): every operation arrives through `call`, is looked up
// in the table of commands.h and answered through `reply`; client events go out through
// `event`.

#include <QObject>
#include <QString>
#include <map>
#include <set>

namespace pomu::client {

class PageHost;

class Bridge : public QObject {
  Q_OBJECT
 public:
  explicit Bridge(PageHost& host);

  // Sends an event to every listener of the page; call on the user-interface thread.
  void send_event(const QString& name, const QString& payload_json);

 public slots:
  void call(int id, const QString& op, const QString& args_json);

 signals:
  void reply(int id, bool ok, const QString& result_json);
  void event(const QString& name, const QString& payload_json);

 private:
  PageHost& host_;
};

}  // namespace pomu::client
