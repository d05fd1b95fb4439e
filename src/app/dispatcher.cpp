/*
 * Looks up a page's call by name in the sorted command table and checks that the context carries
 * every part the command needs. It then runs the command by its Run kind. Sync commands read their
 * arguments and run the body before dispatch returns. Blocking commands read their arguments here
 * and post the body to the runtime's blocking pool. Async commands are spawned as a task that
 * reads its own arguments. A body that throws is logged and answered with the "Internal error"
 * rejection.
 */
#include "app/dispatcher.hpp"

#include "app/program_state.hpp"

#include <algorithm>

#include <asio/post.hpp>

#include "core/log.hpp"
#include "runtime/runtime.hpp"
#include "shell/shell.hpp"

namespace quorl::app {
namespace {

constexpr const char* kTarget = "quorl";

// Resolves with the JSON on success, otherwise rejects with the error text unchanged.
void deliver(shell::Responder& responder, const Answer& answer) {
  if (answer) {
    responder.resolve(*answer);
  } else {
    responder.reject(answer.error());
  }
}

// Keeps exceptions from escaping onto the GTK thread or the pool: anything thrown is logged with
// the command's name and turned into a plain "Internal error" failure.
Answer guarded_sync(const Command& command, const Context& context, const Args& args) {
  try {
    return command.sync_body(context, args);
  } catch (const std::exception& e) {
    QLOG_ERROR(kTarget, "Command {} panicked: {}", command.name, e.what());
  } catch (...) {
    QLOG_ERROR(kTarget, "Command {} panicked", command.name);
  }
  return fail("Internal error");
}

// Context, payload and responder are taken by value, so they live in the coroutine frame after
// dispatch has returned and the call is gone.
asio::awaitable<void> run_async(const Command* command, Context context, shell::Payload payload,
                                shell::Responder responder) {
  auto args = read_args(*command, std::move(payload));
  if (!args) {
    responder.reject(args.error());
    co_return;
  }
  // Starts as the failure, so if the body throws the caller still gets a rejection.
  Answer result = fail("Internal error");
  try {
    result = co_await command->async_body(context, std::move(*args));
  } catch (const std::exception& e) {
    QLOG_ERROR(kTarget, "Command {} panicked: {}", command->name, e.what());
  } catch (...) {
    QLOG_ERROR(kTarget, "Command {} panicked", command->name);
  }
  deliver(responder, result);
}

}  // namespace

Result<Args> read_args(const Command& command, shell::Payload payload) {
  Args args;
  // A command with no keys ignores its payload entirely, even raw bytes.
  if (command.args.empty()) return args;
  const auto error = [&](const ArgSpec& spec, const std::string& cause) {
    return fail("invalid args `{}` for command `{}`: {}", spec.name, command.name, cause);
  };
  // Raw bytes cannot hold keys; the error is charged to the first key so the text still names one.
  if (std::holds_alternative<shell::Bytes>(payload)) {
    return error(command.args.front(), "the call carried raw bytes, expected a JSON object");
  }
  auto record = json::ArgsRecord::object(std::get<json::Ordered>(payload));
  if (!record) return error(command.args.front(), record.error());
  // Keys are read in table order, so Args positions match the body's parameters; the first
  // unreadable key stops the read.
  for (const auto& spec : command.args) {
    auto value = record->read(spec);
    if (!value) return error(spec, value.error());
    args.add(std::move(*value));
  }
  return args;
}

const Command* find_command(std::string_view name) {
  // Names are 8 to 30 bytes; anything else matches nothing.
  if (name.size() < 8 || name.size() > 30) return nullptr;
  const auto table = command_table();
  // The binary search depends on the table being sorted with this same `<` on names, and the
  // equality check turns a nearest-but-different name into null.
  const auto it = std::lower_bound(table.begin(), table.end(), name,
                                   [](const Command& c, std::string_view n) { return c.name < n; });
  return it != table.end() && it->name == name ? &*it : nullptr;
}

namespace {

// The program's executor; a dispatcher outside the program (the commands'
// own tests) runs them on the installed runtime.
asio::any_io_executor command_executor(const Context& context) {
  if (context.program != nullptr) return context.program->executor;
  return runtime::Runtime::global().executor();
}

}  // namespace

bool dispatch(const Context& context, shell::Call& call) {
  const Command* command = find_command(call.name);
  if (command == nullptr) return false;
  // Needs are checked in the order account, events, program, so only the first missing part is
  // reported; the call counts as taken either way.
  if ((command->needs & kAccount) != 0 && context.account == nullptr) {
    call.responder.reject(
        fmt::format("Command {} needs the account state, which is not registered", command->name));
    return true;
  }
  if ((command->needs & kEvents) != 0 && !context.events) {
    call.responder.reject(fmt::format(
        "Command {} needs somewhere to send its events, which is missing", command->name));
    return true;
  }
  if ((command->needs & kProgram) != 0 && context.program == nullptr) {
    call.responder.reject(
        fmt::format("Command {} needs the program state, which is missing", command->name));
    return true;
  }
  switch (command->run) {
    case Run::Sync: {
      auto args = read_args(*command, std::move(call.payload));
      if (!args) {
        call.responder.reject(args.error());
        return true;
      }
      // The responder is answered before dispatch returns.
      deliver(call.responder, guarded_sync(*command, context, *args));
      return true;
    }
    case Run::Blocking: {
      auto args = read_args(*command, std::move(call.payload));
      if (!args) {
        call.responder.reject(args.error());
        return true;
      }
      // The context, arguments and responder are captured by the lambda, so the body can run after
      // the call object is gone.
      asio::post(runtime::Runtime::global().blocking_pool(),
                 [command, context, args = std::move(*args),
                  responder = std::make_shared<shell::Responder>(std::move(call.responder))] {
                   deliver(*responder, guarded_sync(*command, context, args));
                 });
      return true;
    }
    case Run::Async:
      // A malformed payload is rejected from inside the task, after dispatch has already returned
      // true.
      runtime::spawn(
          command_executor(context),
          run_async(command, context, std::move(call.payload), std::move(call.responder)),
          command->name);
      return true;
  }
  // Reached only for a Run value outside the three cases; the call is then left untouched, as if
  // unknown.
  return false;
}

Context shell_context(shell::Shell& app, const ProgramParts* parts) {
  // The shell outlives every task that emits through it.
  Context context{nullptr, app.data_dir(), std::shared_ptr<EventSink>(&app, [](EventSink*) {})};
  // Without parts, account and program stay null, so dispatch rejects any command needing kAccount
  // or kProgram.
  if (parts != nullptr) {
    context.account = &parts->account;
    context.program = &parts->state;
  }
  return context;
}

bool dispatch_command(shell::Shell& app, const ProgramParts* parts, shell::Call& call) {
  return dispatch(shell_context(app, parts), call);
}

shell::InvokeHandler command_handler(const ProgramParts& parts) {
  // The lambda captures parts by value, so each call passes a pointer to the handler's own copy.
  return
      [parts](shell::Shell& app, shell::Call& call) { return dispatch_command(app, &parts, call); };
}

}  // namespace quorl::app
