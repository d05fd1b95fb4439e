#pragma once
// The strict JSON reader every record of ours goes through: duplicate members
// are refused, integers are checked for kind and range, trailing bytes and
// invalid UTF-8 are errors, and so is nesting past a small depth. Everything we write uses
// ordered_json so members keep their declared order.
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace quorl::json {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// How deep arrays and objects may nest in a document we read. Whatever we
// store or exchange stays within a few levels; the limit keeps every
// recursive walk of a parsed value (copy, compare, dump) within the stack.
inline constexpr std::size_t kMaxDepth = 256;

// Parses a whole document; duplicate object members and nesting deeper than
// kMaxDepth are errors.
Result<Json> parse_strict(std::string_view text);
// The same, keeping the members of every object in document order.
Result<Ordered> parse_strict_ordered(std::string_view text);

// The JSON type word used in error texts ("string", "integer", "float", ...).
std::string type_name(const Json& value);
std::string type_name(const Ordered& value);
// The value itself as an argument error names it: "integer `7`", "string
// \"x\"", "null", "an array".
std::string describe(const Ordered& value);

// What one field of a record holds: its kind, and whether it may be null or
// absent (the optional kinds, read as none).
enum class Kind { Text, OptionalText, Flag, I64, OptionalI64, U64, OptionalU64, OptionalI32 };

struct Field {
  std::string_view name;
  Kind kind;
};

// A field's value, by kind in the order of Kind.
using Value = std::variant<std::string, std::optional<std::string>, bool, std::int64_t,
                           std::optional<std::int64_t>, std::uint64_t, std::optional<std::uint64_t>,
                           std::optional<std::int32_t>>;

// The kind a C++ type is read as.
template <class T>
constexpr Kind kind_of();

// How a record words what it refuses.
enum class Wording {
  // The kind found and the field's name, never the value: our stored
  // records may hold secrets ("invalid type: integer, expected a string for
  // `id`", "missing field `id`").
  Plain,
  // The value found and what was wanted, as the pages are told about their
  // own arguments ("invalid type: integer `7`, expected a string",
  // "missing required key id").
  Quoting,
};

// Reads the fields of one record from an object (by member name; unknown
// members ignored) or from an array (by position, exactly one element per
// field in declaration order). Over a document it may change (a `Doc`
// that is not const) a record moves its texts out, so each is read once.
template <class Doc>
class BasicRecord {
 public:
  static Result<BasicRecord> open(Doc& value, std::string_view type,
                                  std::vector<std::string_view> fields);
  // An object only, by member name, worded for the pages: the call
  // arguments of commands and shell operations.
  static Result<BasicRecord> object(Doc& value);

  Result<Value> read(Field field) const;

  template <class T>
  Result<T> get(std::string_view field) const {
    auto value = read({field, kind_of<T>()});
    if (!value) return fail(std::move(value.error()));
    return std::get<T>(std::move(*value));
  }

  // The fields named, in order, as the types given; the first that cannot
  // be read decides the error.
  template <class... T>
  Result<std::tuple<T...>> get_all(std::span<const std::string_view> names) const {
    if (names.size() != sizeof...(T)) {
      throw std::logic_error("a record read names as many fields as it reads");
    }
    std::optional<std::string> error;
    std::size_t next = 0;
    const auto one = [&]<class U>(std::type_identity<U>) -> U {
      const std::string_view name = names[next++];
      if (error) return U{};
      auto value = get<U>(name);
      if (!value) {
        error = std::move(value.error());
        return U{};
      }
      return std::move(*value);
    };
    // A braced list is evaluated in order.
    std::tuple<T...> values{one(std::type_identity<T>{})...};
    if (error) return fail(std::move(*error));
    return values;
  }

  Result<std::string> text(std::string_view field) const { return get<std::string>(field); }
  Result<std::optional<std::string>> optional_text(std::string_view field) const {
    return get<std::optional<std::string>>(field);
  }
  Result<std::int64_t> i64(std::string_view field) const { return get<std::int64_t>(field); }
  Result<std::optional<std::int64_t>> optional_i64(std::string_view field) const {
    return get<std::optional<std::int64_t>>(field);
  }
  Result<std::uint64_t> u64(std::string_view field) const { return get<std::uint64_t>(field); }
  Result<bool> flag(std::string_view field) const { return get<bool>(field); }
  // The member itself (nullptr when missing).
  Doc* raw(std::string_view field) const { return find(field); }

 private:
  BasicRecord(Doc* value, std::string type, std::vector<std::string_view> fields, Wording wording)
      : value_(value), type_(std::move(type)), fields_(std::move(fields)), wording_(wording) {}
  Doc* find(std::string_view field) const;

  Doc* value_;
  std::string type_;
  std::vector<std::string_view> fields_;
  Wording wording_;
};

// Stored records and other documents read as they are.
using Record = BasicRecord<const Json>;
// Call arguments, whose texts move on to the call.
using ArgsRecord = BasicRecord<Ordered>;

template <class T>
constexpr Kind kind_of() {
  if constexpr (std::is_same_v<T, std::string>) {
    return Kind::Text;
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    return Kind::OptionalText;
  } else if constexpr (std::is_same_v<T, bool>) {
    return Kind::Flag;
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return Kind::I64;
  } else if constexpr (std::is_same_v<T, std::optional<std::int64_t>>) {
    return Kind::OptionalI64;
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return Kind::U64;
  } else if constexpr (std::is_same_v<T, std::optional<std::uint64_t>>) {
    return Kind::OptionalU64;
  } else {
    static_assert(std::is_same_v<T, std::optional<std::int32_t>>, "no field kind reads this type");
    return Kind::OptionalI32;
  }
}

// The integer checks of the record, for values read outside one.
Result<std::int64_t> as_i64(const Json& value);
Result<std::uint64_t> as_u64(const Json& value);

// Compact serialisation; invalid UTF-8 in a text is replaced, never thrown.
std::string dump(const Ordered& value);
std::string dump(const Json& value);

}  // namespace quorl::json
