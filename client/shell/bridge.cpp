#include "client/shell/bridge.h"

#include <QPointer>
#include <system_error>
#include <thread>

#include "client/commands.h"
#include "client/shell/shell_state.h"
#include "records/json.h"

namespace pomu::client {

namespace {

QString json_text(std::string_view text) {
  records::JsonWriter writer;
  writer.string(text);
  return QString::fromStdString(writer.take());
}

}  // namespace

Bridge::Bridge(PageHost& host) : host_(host) {}

void Bridge::send_event(const QString& name, const QString& payload_json) {
  emit event(name, payload_json);
}

void Bridge::call(int id, const QString& op, const QString& args) {
  auto answer = [this, id](const CommandResult& result) {
    if (result) {
      emit reply(id, true, QString::fromStdString(*result));
    } else {
      emit reply(id, false, json_text(result.error()));
    }
  };
  auto call = read_call(op.toStdString(), args.toStdString());
  if (!call) {
    answer(std::unexpected(call.error().message));
    return;
  }
  if (call->runs_on == RunsOn::UiThread) {
    answer(call->body(host_));
    return;
  }
  // A thread of its own for each: calls that wait for the service never queue up behind
  // each other (a quit least of all), and the end of the program never waits for them.
  QPointer<Bridge> self(this);
  try {
    std::thread([self, body = std::move(call->body), &host = host_, answer] {
      CommandResult result = body(host);
      if (!self || shutting_down()) return;
      QMetaObject::invokeMethod(
          self, [answer, result] { answer(result); }, Qt::QueuedConnection);
    }).detach();
  } catch (const std::system_error& e) {
    answer(std::unexpected(std::string("cannot start the command: ") + e.what()));
  }
}

}  // namespace pomu::client
