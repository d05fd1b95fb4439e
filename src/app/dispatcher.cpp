#include "app/dispatcher.hpp"

#include "app/program_state.hpp"

#include <algorithm>
#include <stdexcept>

#include <asio/post.hpp>

#include "core/log.hpp"
#include "runtime/runtime.hpp"
#include "shell/shell.hpp"

namespace quorl::app {
namespace {

constexpr const char* kTarget = "quorl";

// How the value found in a payload is named in an argument error.
std::string describe(const json::Ordered& value) {
  switch (value.type()) {
    case json::Ordered::value_t::null:
      return "null";
    case json::Ordered::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case json::Ordered::value_t::number_integer:
    case json::Ordered::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.dump());
    case json::Ordered::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case json::Ordered::value_t::string:
      return fmt::format("string {}", json::dump(value));
    case json::Ordered::value_t::array:
      return "an array";
    case json::Ordered::value_t::object:
      return "an object";
    default:
      return "a value";
  }
}

std::string_view expected(Kind kind) {
  switch (kind) {
    case Kind::Text:
      return "a string";
    case Kind::OptionalText:
      return "a string or null";
    case Kind::OptionalCount:
      return "a non-negative integer or null";
    case Kind::Flag:
      return "a boolean";
  }
  return "a value";
}

// Texts move out of the payload, which the call no longer needs.
Result<Args::Value> read_one(json::Ordered& value, Kind kind) {
  const auto type_error = [&]() -> Result<Args::Value> {
    return fail("invalid type: {}, expected {}", describe(value), expected(kind));
  };
  switch (kind) {
    case Kind::Text:
      if (!value.is_string()) return type_error();
      return Args::Value(std::move(value.get_ref<std::string&>()));
    case Kind::OptionalText:
      if (value.is_null()) return Args::Value(std::optional<std::string>());
      if (!value.is_string()) return type_error();
      return Args::Value(std::optional<std::string>(std::move(value.get_ref<std::string&>())));
    case Kind::OptionalCount:
      if (value.is_null()) return Args::Value(std::optional<std::uint64_t>());
      if (value.is_number_unsigned()) {
        return Args::Value(std::optional<std::uint64_t>(value.get<std::uint64_t>()));
      }
      if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v < 0) return fail("invalid value: {}, expected {}", describe(value), expected(kind));
        return Args::Value(std::optional<std::uint64_t>(static_cast<std::uint64_t>(v)));
      }
      return type_error();
    case Kind::Flag:
      if (!value.is_boolean()) return type_error();
      return Args::Value(value.get<bool>());
  }
  return type_error();
}

void deliver(shell::Responder& responder, const Answer& answer) {
  if (answer) {
    responder.resolve(*answer);
  } else {
    responder.reject(answer.error());
  }
}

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

asio::awaitable<void> run_async(const Command* command, Context context, shell::Payload payload,
                                shell::Responder responder) {
  auto args = read_args(*command, std::move(payload));
  if (!args) {
    responder.reject(args.error());
    co_return;
  }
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

const Args::Value& Args::find(std::string_view key) const {
  for (const auto& [k, v] : values_) {
    if (k == key) return v;
  }
  throw std::logic_error(fmt::format("the command declares no argument `{}`", key));
}

const std::string& Args::text(std::string_view key) const {
  return std::get<std::string>(find(key));
}
const std::optional<std::string>& Args::opt_text(std::string_view key) const {
  return std::get<std::optional<std::string>>(find(key));
}
std::optional<std::uint64_t> Args::opt_count(std::string_view key) const {
  return std::get<std::optional<std::uint64_t>>(find(key));
}
bool Args::flag(std::string_view key) const {
  return std::get<bool>(find(key));
}

Result<Args> read_args(const Command& command, shell::Payload payload) {
  Args args;
  if (command.args.empty()) return args;
  const auto error = [&](const ArgSpec& spec, const std::string& cause) {
    return fail("invalid args `{}` for command `{}`: {}", spec.key, command.name, cause);
  };
  if (std::holds_alternative<shell::Bytes>(payload)) {
    return error(command.args.front(), "the call carried raw bytes, expected a JSON object");
  }
  auto& object = std::get<json::Ordered>(payload);
  if (!object.is_object()) {
    return error(command.args.front(),
                 fmt::format("invalid type: {}, expected a JSON object", describe(object)));
  }
  for (const auto& spec : command.args) {
    const auto it = object.find(spec.key);
    if (it == object.end()) {
      if (spec.kind == Kind::OptionalText) {
        args.add(spec.key, std::optional<std::string>());
        continue;
      }
      if (spec.kind == Kind::OptionalCount) {
        args.add(spec.key, std::optional<std::uint64_t>());
        continue;
      }
      return error(spec, fmt::format("missing required key {}", spec.key));
    }
    auto value = read_one(*it, spec.kind);
    if (!value) return error(spec, value.error());
    args.add(spec.key, std::move(*value));
  }
  return args;
}

const Command* find_command(std::string_view name) {
  // Names are 8 to 30 bytes; anything else matches nothing.
  if (name.size() < 8 || name.size() > 30) return nullptr;
  const auto table = command_table();
  const auto it = std::lower_bound(table.begin(), table.end(), name,
                                   [](const Command& c, std::string_view n) { return c.name < n; });
  return it != table.end() && it->name == name ? &*it : nullptr;
}

bool dispatch(const Context& context, shell::Call& call) {
  const Command* command = find_command(call.name);
  if (command == nullptr) return false;
  if ((command->hidden & kApp) != 0 && context.app == nullptr) {
    call.responder.reject(
        fmt::format("Command {} needs the application handle, which is missing", command->name));
    return true;
  }
  if ((command->hidden & kAccount) != 0 && context.account == nullptr) {
    call.responder.reject(
        fmt::format("Command {} needs the account state, which is not registered", command->name));
    return true;
  }
  if ((command->hidden & kProgram) != 0 && context.program == nullptr) {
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
      deliver(call.responder, guarded_sync(*command, context, *args));
      return true;
    }
    case Run::Blocking: {
      auto args = read_args(*command, std::move(call.payload));
      if (!args) {
        call.responder.reject(args.error());
        return true;
      }
      asio::post(runtime::Runtime::global().blocking_pool(),
                 [command, context, args = std::move(*args),
                  responder = std::make_shared<shell::Responder>(std::move(call.responder))] {
                   deliver(*responder, guarded_sync(*command, context, args));
                 });
      return true;
    }
    case Run::Async:
      runtime::spawn(
          run_async(command, context, std::move(call.payload), std::move(call.responder)),
          command->name);
      return true;
  }
  return false;
}

bool dispatch_command(shell::Shell& app, shell::Call& call) {
  return dispatch(
      Context{&app, app.state<auth::AuthState>(), app.data_dir(), {}, app.state<ProgramState>()},
      call);
}

Answer not_available(std::string_view command) {
  return fail("{} is not available yet", command);
}

}  // namespace quorl::app
