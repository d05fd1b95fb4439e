/*
 * Parses JSON strictly and reads typed fields out of parsed records. StrictBuilder takes
 * nlohmann's SAX events and builds the document itself, keeping a stack of the open arrays and
 * objects so each value lands in the right place, and it stops at a repeated member name or at
 * nesting past kMaxDepth. parse_strict_as runs the strict SAX parse and turns the builder's
 * message, or a thrown exception, into a failure. BasicRecord::open and object check a value's
 * shape, find locates a field by name or by position, and read checks the field's kind and range
 * through signed_in and unsigned_in, wording any refusal through refusal.
 */
#include "core/json.hpp"

#include <algorithm>
#include <expected>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

namespace quorl::json {
namespace {

// Builds the document from nlohmann's SAX events in one pass. Beside what a
// plain parse does it stops at the first repeated member name of an object
// and at nesting deeper than kMaxDepth. The callback form
// of nlohmann's parser would do the first, but it walks the parent again
// after every object it closes, which makes a long array of records
// quadratic.
template <class Doc>
class StrictBuilder {
 public:
  using number_integer_t = typename Doc::number_integer_t;
  using number_unsigned_t = typename Doc::number_unsigned_t;
  using number_float_t = typename Doc::number_float_t;
  using string_t = typename Doc::string_t;
  using binary_t = typename Doc::binary_t;

  // The builder writes into the caller's root, so root must outlive the parse.
  explicit StrictBuilder(Doc& root) : root_(root) {}

  bool null() { return add(Doc(nullptr)); }
  bool boolean(bool value) { return add(Doc(value)); }
  bool number_integer(number_integer_t value) { return add(Doc(value)); }
  bool number_unsigned(number_unsigned_t value) { return add(Doc(value)); }
  // The float's source text is not used; the value is stored from its parsed number.
  bool number_float(number_float_t value, const string_t&) { return add(Doc(value)); }
  // The lexer clears its buffer before the next token, so the text can move.
  bool string(string_t& value) { return add(Doc(std::move(value))); }
  // Binary values come only from binary input formats; the handler exists because the SAX
  // interface requires it.
  bool binary(binary_t& value) { return add(Doc::binary(std::move(value))); }

  // The element count passed by the parser is not used.
  bool start_object(std::size_t) { return open(Doc::value_t::object); }
  bool start_array(std::size_t) { return open(Doc::value_t::array); }
  // The parser pairs every end with its start, so closing only pops the innermost open container.
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // Creates the member with a null value as soon as its name arrives; the value event that follows
  // overwrites it through member_.
  bool key(string_t& name) {
    Open& top = open_.back();
    auto& members = top.value->template get_ref<typename Doc::object_t&>();
    if constexpr (requires { typename Doc::object_t::Container; }) {
      // ordered_map finds by walking its members, which would make a large
      // object quadratic: the names of the open object say whether this one
      // is new, and a new one goes straight to the end.
      if (!top.names.insert(name).second) return duplicate(name);
      using Members = typename Doc::object_t::Container;
      // Appending to ordered_map's underlying vector skips its own emplace, which searches; the
      // duplicate check was already done through the names set.
      member_ = &static_cast<Members&>(members).emplace_back(std::move(name), nullptr).second;
    } else {
      // try_emplace leaves the name alone when it is there already.
      auto [member, added] = members.try_emplace(std::move(name), nullptr);
      // The existing member keeps its value, and returning false ends the parse.
      if (!added) return duplicate(name);
      member_ = &member->second;
    }
    return true;
  }

  // Returning false makes sax_parse return false, and parse_strict_as then reports this text.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // One entry per open array or object, innermost last; names is filled only for ordered objects.
  struct Open {
    Doc* value;
    std::unordered_set<std::string> names;  // of an ordered object
  };

  bool add(Doc&& value) {
    put(std::move(value));
    return true;
  }

  bool duplicate(const string_t& name) {
    error_ = fmt::format("duplicate field `{}`", name);
    return false;
  }

  // Where the next value goes: the root, the end of the open array, or the
  // member whose name came last.
  Doc* put(Doc&& value) {
    // With nothing open, the value is the whole document; strict parsing refuses anything after
    // it.
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Doc* container = open_.back().value;
    // Inside an array the value is appended; otherwise the open container is an object, and key()
    // has already pointed member_ at the new member.
    if (container->is_array()) {
      auto& items = container->template get_ref<typename Doc::array_t&>();
      return &items.emplace_back(std::move(value));
    }
    *member_ = std::move(value);
    return member_;
  }

  // Checked before the container is placed: with kMaxDepth 256, the 257th nested opening is
  // refused while open_ holds 256 entries.
  bool open(typename Doc::value_t type) {
    if (open_.size() >= kMaxDepth) {
      error_ = fmt::format("JSON nested deeper than {} levels", kMaxDepth);
      return false;
    }
    // The container is placed in its parent first, then its address is pushed so the values that
    // follow go inside it.
    Doc* value = put(Doc(type));
    open_.push_back({value, {}});
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  Doc& root_;
  // The stored pointers stay valid because a container only grows while it is the innermost open
  // one, and its parent does not grow until it closes.
  std::vector<Open> open_;
  Doc* member_ = nullptr;
  std::string error_;
};

// Builds a document of either JSON flavour through StrictBuilder, so every strict parse goes
// through the same checks.
template <class Doc>
Result<Doc> parse_strict_as(std::string_view text) {
  Doc root;
  StrictBuilder<Doc> builder(root);
  try {
    // strict=true makes any text after the first value an error.
    if (!Doc::sax_parse(text.begin(), text.end(), &builder, Doc::input_format_t::json,
                        /*strict=*/true)) {
      return fail("{}", builder.error());
    }
  } catch (const typename Doc::exception& e) {
    // Errors the library throws rather than reports through parse_error become failures in the
    // same way.
    return fail("{}", e.what());
  }
  return root;
}

// Both integer kinds read as "integer", so the error text does not show how the library stored the
// number.
std::string type_word(Json::value_t type) {
  switch (type) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::string:
      return "string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return "float";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::binary:
      return "bytes";
    case Json::value_t::discarded:
      return "discarded";
  }
  return "unknown";
}

// Names the value with its content, for example 7 as "integer `7`"; strings go through dump, so
// they appear quoted and escaped, with invalid UTF-8 replaced.
template <class Doc>
std::string described(const Doc& value) {
  switch (value.type()) {
    case Doc::value_t::null:
      return "null";
    case Doc::value_t::boolean:
      return fmt::format("boolean `{}`", value.template get<bool>());
    case Doc::value_t::number_integer:
    case Doc::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.dump());
    case Doc::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case Doc::value_t::string:
      return fmt::format("string {}", dump(value));
    case Doc::value_t::array:
      return "an array";
    case Doc::value_t::object:
      return "an object";
    default:
      return "a value";
  }
}

// What keeps a value from a field.
enum class Problem { Missing, Type, Range };

// A parsed non-negative integer may be stored as unsigned, so that case needs only the upper
// bound; for example, 2^63 against an i64 high bound gives Range. Floats such as 1.0 give Type.
template <class Doc>
std::expected<std::int64_t, Problem> signed_in(const Doc& value, std::int64_t low,
                                               std::int64_t high) {
  if (value.is_number_unsigned()) {
    const auto v = value.template get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(high)) return std::unexpected(Problem::Range);
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.template get<std::int64_t>();
    if (v < low || v > high) return std::unexpected(Problem::Range);
    return v;
  }
  return std::unexpected(Problem::Type);
}

// Negative integers are Range, not Type: -1 is an integer of the wrong sign.
template <class Doc>
std::expected<std::uint64_t, Problem> unsigned_in(const Doc& value) {
  if (value.is_number_unsigned()) return value.template get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto v = value.template get<std::int64_t>();
    if (v < 0) return std::unexpected(Problem::Range);
    return static_cast<std::uint64_t>(v);
  }
  return std::unexpected(Problem::Type);
}

// The optional kinds accept an absent or null member, which read turns into none.
bool optional(Kind kind) {
  switch (kind) {
    case Kind::OptionalText:
    case Kind::OptionalI64:
    case Kind::OptionalU64:
    case Kind::OptionalI32:
      return true;
    case Kind::Text:
    case Kind::Flag:
    case Kind::I64:
    case Kind::U64:
      return false;
  }
  return false;
}

// An empty optional of the matching variant alternative; the default case gives OptionalText's,
// and read never calls this with a required kind.
Value none(Kind kind) {
  switch (kind) {
    case Kind::OptionalI64:
      return std::optional<std::int64_t>();
    case Kind::OptionalU64:
      return std::optional<std::uint64_t>();
    case Kind::OptionalI32:
      return std::optional<std::int32_t>();
    default:
      return std::optional<std::string>();
  }
}

// Plain names integer kinds by width, for example "i64"; Quoting describes them and says when null
// is accepted.
std::string_view wanted(Kind kind, Wording wording) {
  const bool plain = wording == Wording::Plain;
  switch (kind) {
    case Kind::Text:
      return "a string";
    case Kind::OptionalText:
      return plain ? "a string" : "a string or null";
    case Kind::Flag:
      return "a boolean";
    case Kind::I64:
      return plain ? "i64" : "an integer";
    case Kind::OptionalI64:
      return plain ? "i64" : "an integer or null";
    case Kind::U64:
      return plain ? "u64" : "a non-negative integer";
    case Kind::OptionalU64:
      return plain ? "u64" : "a non-negative integer or null";
    case Kind::OptionalI32:
      return plain ? "i32" : "a 32-bit integer or null";
  }
  return "a value";
}

// found is dereferenced only for Type and Range, since Missing is the only problem raised with
// found null. In Plain wording a Range refusal quotes the integer, while a Type refusal gives only
// its type word.
template <class Doc>
std::string refusal(Problem problem, const Doc* found, Field field, Wording wording) {
  const std::string_view want = wanted(field.kind, wording);
  if (wording == Wording::Plain) {
    switch (problem) {
      case Problem::Missing:
        return fmt::format("missing field `{}`", field.name);
      case Problem::Type:
        return fmt::format("invalid type: {}, expected {} for `{}`", type_word(found->type()), want,
                           field.name);
      case Problem::Range:
        return fmt::format("invalid value: integer `{}`, expected {} for `{}`", found->dump(), want,
                           field.name);
    }
  }
  switch (problem) {
    case Problem::Missing:
      return fmt::format("missing required key {}", field.name);
    case Problem::Type:
      return fmt::format("invalid type: {}, expected {}", described(*found), want);
    case Problem::Range:
      return fmt::format("invalid value: {}, expected {}", described(*found), want);
  }
  return "invalid value";
}

// A text of a document the record may change moves out of it.
template <class Doc>
std::string take_text(Doc& value) {
  if constexpr (std::is_const_v<Doc>) {
    return value.template get<std::string>();
  } else {
    return std::move(value.template get_ref<std::string&>());
  }
}

}  // namespace

Result<Json> parse_strict(std::string_view text) {
  return parse_strict_as<Json>(text);
}

Result<Ordered> parse_strict_ordered(std::string_view text) {
  return parse_strict_as<Ordered>(text);
}

std::string type_name(const Json& value) {
  return type_word(value.type());
}

std::string type_name(const Ordered& value) {
  return type_word(value.type());
}

std::string describe(const Ordered& value) {
  return described(value);
}

// Any integer in the int64 range passes; only an unsigned value above it, such as
// 9223372036854775808, is Range.
Result<std::int64_t> as_i64(const Json& value) {
  const auto v = signed_in(value, std::numeric_limits<std::int64_t>::min(),
                           std::numeric_limits<std::int64_t>::max());
  if (v) return *v;
  if (v.error() == Problem::Range)
    return fail("invalid value: integer `{}`, expected i64", value.dump());
  return fail("invalid type: {}, expected i64", type_name(value));
}

Result<std::uint64_t> as_u64(const Json& value) {
  const auto v = unsigned_in(value);
  if (v) return *v;
  if (v.error() == Problem::Range)
    return fail("invalid value: integer `{}`, expected u64", value.dump());
  return fail("invalid type: {}, expected u64", type_name(value));
}

// An array must have exactly one element per declared field: ["a"] for two fields gives "invalid
// length 1, expected struct T with 2 elements". An object may have any members.
template <class Doc>
Result<BasicRecord<Doc>> BasicRecord<Doc>::open(Doc& value, std::string_view type,
                                                std::vector<std::string_view> fields) {
  if (value.is_array()) {
    if (value.size() != fields.size()) {
      return fail("invalid length {}, expected struct {} with {} element{}", value.size(), type,
                  fields.size(), fields.size() == 1 ? "" : "s");
    }
  } else if (!value.is_object()) {
    return fail("invalid type: {}, expected struct {}", type_word(value.type()), type);
  }
  return BasicRecord(&value, std::string(type), std::move(fields), Wording::Plain);
}

// With no field list, find's positional branch is never used, and a non-object is refused here.
template <class Doc>
Result<BasicRecord<Doc>> BasicRecord<Doc>::object(Doc& value) {
  if (!value.is_object()) {
    return fail("invalid type: {}, expected a JSON object", described(value));
  }
  return BasicRecord(&value, "", {}, Wording::Quoting);
}

// An array field is found at its position in fields_, so a name not declared finds nothing; an
// object is searched by member name.
template <class Doc>
Doc* BasicRecord<Doc>::find(std::string_view field) const {
  if (value_->is_array()) {
    const auto it = std::find(fields_.begin(), fields_.end(), field);
    if (it == fields_.end()) return nullptr;
    return &(*value_)[static_cast<std::size_t>(it - fields_.begin())];
  }
  const auto it = value_->find(field);
  return it == value_->end() ? nullptr : &*it;
}

// For an optional kind, an absent or null member yields none before any type check. For a required
// kind, an absent member is Missing, while a null one reaches the switch and fails there as Type.
template <class Doc>
Result<Value> BasicRecord<Doc>::read(Field field) const {
  Doc* found = find(field.name);
  const auto refuse = [&](Problem problem) -> Result<Value> {
    return fail(refusal(problem, found, field, wording_));
  };
  if (optional(field.kind)) {
    if (found == nullptr || found->is_null()) return none(field.kind);
  } else if (found == nullptr) {
    return refuse(Problem::Missing);
  }
  // -max-1 is the type's minimum, so the signed checks take the full two's-complement range.
  constexpr auto kI64 = std::numeric_limits<std::int64_t>::max();
  constexpr auto kI32 = std::numeric_limits<std::int32_t>::max();
  switch (field.kind) {
    case Kind::Text:
      if (!found->is_string()) return refuse(Problem::Type);
      return Value(std::in_place_type<std::string>, take_text(*found));
    case Kind::OptionalText:
      if (!found->is_string()) return refuse(Problem::Type);
      return std::optional<std::string>(take_text(*found));
    case Kind::Flag:
      if (!found->is_boolean()) return refuse(Problem::Type);
      return Value(std::in_place_type<bool>, found->template get<bool>());
    case Kind::I64:
    case Kind::OptionalI64: {
      const auto v = signed_in(*found, -kI64 - 1, kI64);
      if (!v) return refuse(v.error());
      if (field.kind == Kind::I64) return Value(std::in_place_type<std::int64_t>, *v);
      return std::optional<std::int64_t>(*v);
    }
    case Kind::U64:
    case Kind::OptionalU64: {
      const auto v = unsigned_in(*found);
      if (!v) return refuse(v.error());
      if (field.kind == Kind::U64) return Value(std::in_place_type<std::uint64_t>, *v);
      return std::optional<std::uint64_t>(*v);
    }
    case Kind::OptionalI32: {
      const auto v = signed_in(*found, -kI32 - 1, kI32);
      if (!v) return refuse(v.error());
      // signed_in has already kept the value within the int32 range, so the narrowing keeps it
      // unchanged.
      return std::optional<std::int32_t>(static_cast<std::int32_t>(*v));
    }
  }
  // Reached only for a Kind value outside the enum.
  return refuse(Problem::Type);
}

// Explicit instantiation lets the members defined in this file link for Record and ArgsRecord.
template class BasicRecord<const Json>;
template class BasicRecord<Ordered>;

std::string dump(const Ordered& value) {
  // ensure_ascii is false, so non-ASCII text stays as UTF-8 rather than becoming escapes.
  return value.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace quorl::json
