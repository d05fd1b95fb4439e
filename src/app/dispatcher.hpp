#pragma once
// The command dispatcher: the fixed table of the pages' named commands, the
// strict reader of their payload arguments, and the rules for running them
// (sync bodies on the GTK thread, blocking ones on the blocking pool, async
// ones as tasks on the runtime). The table itself is in commands.cpp.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "auth/state.hpp"
#include "core/events.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "shell/invoke.hpp"
#include "shell/shell.hpp"

namespace quorl::app {

struct ProgramState;
struct ProgramParts;

// What a body answers: a JSON value, or an error text that rejects the call
// unchanged.
using Answer = Result<json::Ordered>;

// What a call reaches besides its payload; a command's body names the parts
// it takes by their types (commands.cpp).
struct Context {
  auth::AuthState* account = nullptr;  // the program's account state
  std::filesystem::path data_dir;      // the application data directory (the app's)
  // Where the background work of a command sends its events (the shell, in
  // the program).
  std::shared_ptr<EventSink> events = {};
  // What the program owns for its commands (the session engine, the
  // prerequisites report, the screen-context choice, the creator streams);
  // none outside the program.
  ProgramState* program = nullptr;
};

// A payload key and what it holds.
using Kind = json::Kind;
using ArgSpec = json::Field;

// A payload key and the type its value is read as. A row's keys become its
// body's last parameters, in order and with these types, so a key the body
// does not take, or takes as another type, does not compile.
template <class T>
struct Key {
  std::string_view name;
  constexpr ArgSpec spec() const { return {name, json::kind_of<T>()}; }
};

// A JSON string.
constexpr Key<std::string> text(std::string_view key) {
  return {key};
}
// A string, null or absent.
constexpr Key<std::optional<std::string>> opt_text(std::string_view key) {
  return {key};
}
// A non-negative integer, null or absent.
constexpr Key<std::optional<std::uint64_t>> opt_count(std::string_view key) {
  return {key};
}
// true or false.
constexpr Key<bool> flag(std::string_view key) {
  return {key};
}

// The keys of one row, in the order they are read and handed to the body.
template <class... T>
struct Keys {
  constexpr Keys(Key<T>... keys) : specs{keys.spec()...} {}
  std::vector<ArgSpec> list() const { return {specs.begin(), specs.end()}; }
  std::array<ArgSpec, sizeof...(T)> specs;
};
template <class... T>
constexpr Keys<T...> keys(Key<T>... k) {
  return Keys<T...>(k...);
}

// The payload values of one call, read and checked before the body runs,
// in the order of the command's keys.
class Args {
 public:
  using Value = json::Value;
  // The value of the key at `position`, which the row's keys type.
  template <class T>
  const T& at(std::size_t position) const {
    return std::get<T>(values_.at(position));
  }
  const std::vector<Value>& values() const { return values_; }

  void add(Value value) { values_.push_back(std::move(value)); }

 private:
  std::vector<Value> values_;
};

enum class Run {
  Sync,      // on the GTK thread, answered before dispatch returns
  Blocking,  // a sync command whose body waits on the outside world: the GTK
             // thread reads the arguments, the blocking pool runs the body
  Async,     // a task on the runtime
};

// The parts of the Context a body takes, which a call must carry.
enum Need : unsigned { kNone = 0, kAccount = 1, kProgram = 2, kEvents = 4 };

using SyncBody = std::function<Answer(const Context&, const Args&)>;
using AsyncBody = std::function<asio::awaitable<Answer>(Context, Args)>;

struct Command {
  std::string_view name;
  Run run;
  std::vector<ArgSpec> args;
  unsigned needs = kNone;  // read from the body's parameters
  SyncBody sync_body;      // Sync and Blocking
  AsyncBody async_body;    // Async
  bool sync() const { return run != Run::Async; }
};

// The table, sorted by name.
std::span<const Command> command_table();
const Command* find_command(std::string_view name);

// Reads the declared arguments from a payload; the first that cannot be read
// decides the error text, which names the key and the command. Texts are
// moved out of the payload, never copied.
Result<Args> read_args(const Command& command, shell::Payload payload);

// Takes a call: false (call untouched) when the name is not in the table;
// otherwise the call is answered through its responder, now or later.
bool dispatch(const Context& context, shell::Call& call);
// The context of a call from the shell's pages: the shell itself (its data
// directory, its events) with the program's parts, when there are any.
Context shell_context(shell::Shell& app, const ProgramParts* parts);
// The command dispatcher as the shell calls it: a page's call with the
// shell's context and the program's parts (none: only what the commands
// reach without them).
bool dispatch_command(shell::Shell& app, const ProgramParts* parts, shell::Call& call);
// The handler the program builds its shell with: dispatch_command on the
// program's parts.
shell::InvokeHandler command_handler(const ProgramParts& parts);

// ---- turning body results into answers -------------------------------------

template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<Result<T>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

// JSON of a value: JSON itself, texts, flags, numbers, optionals (none is
// null), lists, and records through their `to_json(const T&)` (found by
// argument-dependent lookup, returning json::Ordered, or nlohmann's
// to_json(json::Ordered&, const T&)).
template <class T>
json::Ordered to_answer_json(const T& value) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, json::Ordered>) {
    return value;
  } else if constexpr (std::is_same_v<D, bool> || std::is_arithmetic_v<D> ||
                       std::is_convertible_v<const D&, std::string_view>) {
    if constexpr (std::is_convertible_v<const D&, std::string_view> && !std::is_arithmetic_v<D>) {
      return json::Ordered(std::string(std::string_view(value)));
    } else {
      return json::Ordered(value);
    }
  } else if constexpr (is_optional<D>::value) {
    return value ? to_answer_json(*value) : json::Ordered();
  } else if constexpr (is_vector<D>::value) {
    json::Ordered out = json::Ordered::array();
    for (const auto& item : value) out.push_back(to_answer_json(item));
    return out;
  } else if constexpr (requires {
                         { to_json(value) } -> std::convertible_to<json::Ordered>;
                       }) {
    return to_json(value);
  } else {
    // Records with nlohmann's to_json(json&, const T&).
    return json::Ordered(value);
  }
}

inline Answer null_answer() {
  return json::Ordered();
}

// A body's result as an answer: Status gives null or the error, Result<T>
// the value or the error, anything else its JSON.
template <class T>
Answer answer(const T& value) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, Status>) {
    if (!value) return fail(value.error());
    return null_answer();
  } else if constexpr (is_result<D>::value) {
    if (!value) return fail(value.error());
    return to_answer_json(*value);
  } else {
    return to_answer_json(value);
  }
}

}  // namespace quorl::app
