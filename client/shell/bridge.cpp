#include "client/shell/bridge.h"

#include <QPointer>
#include <system_error>
#include <thread>

#include "client/app_context.h"
#include "client/commands.h"
#include "client/shell/shell.h"
#include "records/json.h"

namespace pomu::client {

namespace {

QString json_text(std::string_view text) {
  records::JsonWriter writer;
  writer.string(text);
  return QString::fromStdString(writer.take());
}

}  // namespace

Bridge::Bridge(Shell& shell) : shell_(shell) {}

void Bridge::send_event(const QString& name, const QString& payload_json) {
  emit event(name, payload_json);
}

void Bridge::call(int id, const QString& op_text, const QString& args_text) {
  const std::string op = op_text.toStdString();
  const std::string args = args_text.toStdString();
  auto command = read_command(op, args);
  if (!command && command.error().fault == CallFault::UnknownCommand) {
    if (!permitted(op)) {
      emit reply(id, false, json_text("operation not allowed: " + op));
      return;
    }
    auto result = shell_.shell_operation(op, args);
    if (result) {
      emit reply(id, true, QString::fromStdString(*result));
    } else {
      emit reply(id, false, json_text(result.error()));
    }
    return;
  }
  if (!command) {
    emit reply(id, false, json_text(command.error().message));
    return;
  }
  auto answer = [this, id](const CommandResult& result) {
    if (result) {
      emit reply(id, true, QString::fromStdString(*result));
    } else {
      emit reply(id, false, json_text(result.error()));
    }
  };
  if (!runs_in_background(*command)) {
    answer(run_command(shell_, *command, shell_.args()));
    return;
  }
  // A thread of its own for each: calls that wait for the service never queue up behind
  // each other (a quit least of all), and the end of the program never waits for them.
  QPointer<Bridge> self(this);
  try {
    std::thread([self, command = std::move(*command), &shell = shell_, answer] {
      CommandResult result = run_command(shell, command, shell.args());
      if (!self || shutting_down()) return;
      QMetaObject::invokeMethod(
          self, [answer, result] { answer(result); }, Qt::QueuedConnection);
    }).detach();
  } catch (const std::system_error& e) {
    answer(std::unexpected(std::string("cannot start the command: ") + e.what()));
  }
}

}  // namespace pomu::client
