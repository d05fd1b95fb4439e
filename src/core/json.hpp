#pragma once
// The strict JSON reader every record of ours goes through: duplicate members
// are refused, integers are checked for kind and range, trailing bytes and
// invalid UTF-8 are errors, and so is nesting past a small depth. Everything we write uses
// ordered_json so members keep their declared order.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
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

// Reads the fields of one record from an object (by member name; unknown
// members ignored) or from an array (by position, exactly one element per
// field in declaration order).
class Record {
 public:
  static Result<Record> open(const Json& value, std::string_view type,
                             std::initializer_list<std::string_view> fields);

  Result<std::string> text(std::string_view field) const;
  Result<std::optional<std::string>> optional_text(std::string_view field) const;
  Result<std::int64_t> i64(std::string_view field) const;
  Result<std::optional<std::int64_t>> optional_i64(std::string_view field) const;
  Result<std::uint64_t> u64(std::string_view field) const;
  Result<bool> flag(std::string_view field) const;
  // The member itself (nullptr when missing).
  const Json* raw(std::string_view field) const { return find(field); }

 private:
  Record(const Json* value, std::string type, std::vector<std::string_view> fields)
      : value_(value), type_(std::move(type)), fields_(std::move(fields)) {}
  const Json* find(std::string_view field) const;
  Result<const Json*> require(std::string_view field) const;

  const Json* value_;
  std::string type_;
  std::vector<std::string_view> fields_;
};

// Value checks shared with the command payload reader.
Result<std::int64_t> as_i64(const Json& value);
Result<std::uint64_t> as_u64(const Json& value);

// Compact serialisation; invalid UTF-8 in a text is replaced, never thrown.
std::string dump(const Ordered& value);
std::string dump(const Json& value);

}  // namespace quorl::json
