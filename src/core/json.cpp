#include "core/json.hpp"

#include <algorithm>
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

  explicit StrictBuilder(Doc& root) : root_(root) {}

  bool null() { return add(Doc(nullptr)); }
  bool boolean(bool value) { return add(Doc(value)); }
  bool number_integer(number_integer_t value) { return add(Doc(value)); }
  bool number_unsigned(number_unsigned_t value) { return add(Doc(value)); }
  bool number_float(number_float_t value, const string_t&) { return add(Doc(value)); }
  // The lexer clears its buffer before the next token, so the text can move.
  bool string(string_t& value) { return add(Doc(std::move(value))); }
  bool binary(binary_t& value) { return add(Doc::binary(std::move(value))); }

  bool start_object(std::size_t) { return open(Doc::value_t::object); }
  bool start_array(std::size_t) { return open(Doc::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    Open& top = open_.back();
    auto& members = top.value->template get_ref<typename Doc::object_t&>();
    if constexpr (requires { typename Doc::object_t::Container; }) {
      // ordered_map finds by walking its members, which would make a large
      // object quadratic: the names of the open object say whether this one
      // is new, and a new one goes straight to the end.
      if (!top.names.insert(name).second) return duplicate(name);
      using Members = typename Doc::object_t::Container;
      member_ = &static_cast<Members&>(members).emplace_back(std::move(name), nullptr).second;
    } else {
      // try_emplace leaves the name alone when it is there already.
      auto [member, added] = members.try_emplace(std::move(name), nullptr);
      if (!added) return duplicate(name);
      member_ = &member->second;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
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
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Doc* container = open_.back().value;
    if (container->is_array()) {
      auto& items = container->template get_ref<typename Doc::array_t&>();
      return &items.emplace_back(std::move(value));
    }
    *member_ = std::move(value);
    return member_;
  }

  bool open(typename Doc::value_t type) {
    if (open_.size() >= kMaxDepth) {
      error_ = fmt::format("JSON nested deeper than {} levels", kMaxDepth);
      return false;
    }
    Doc* value = put(Doc(type));
    open_.push_back({value, {}});
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  Doc& root_;
  std::vector<Open> open_;
  Doc* member_ = nullptr;
  std::string error_;
};

template <class Doc>
Result<Doc> parse_strict_as(std::string_view text) {
  Doc root;
  StrictBuilder<Doc> builder(root);
  try {
    if (!Doc::sax_parse(text.begin(), text.end(), &builder, Doc::input_format_t::json,
                        /*strict=*/true)) {
      return fail("{}", builder.error());
    }
  } catch (const typename Doc::exception& e) {
    return fail("{}", e.what());
  }
  return root;
}

}  // namespace

Result<Json> parse_strict(std::string_view text) {
  return parse_strict_as<Json>(text);
}

Result<Ordered> parse_strict_ordered(std::string_view text) {
  return parse_strict_as<Ordered>(text);
}

std::string type_name(const Json& value) {
  switch (value.type()) {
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

Result<std::int64_t> as_i64(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail("invalid value: integer `{}`, expected i64", v);
    }
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return fail("invalid type: {}, expected i64", type_name(value));
}

Result<std::uint64_t> as_u64(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < 0) return fail("invalid value: integer `{}`, expected u64", v);
    return static_cast<std::uint64_t>(v);
  }
  return fail("invalid type: {}, expected u64", type_name(value));
}

Result<Record> Record::open(const Json& value, std::string_view type,
                            std::initializer_list<std::string_view> fields) {
  if (value.is_array()) {
    if (value.size() != fields.size()) {
      return fail("invalid length {}, expected struct {} with {} elements", value.size(), type,
                  fields.size());
    }
  } else if (!value.is_object()) {
    return fail("invalid type: {}, expected struct {}", type_name(value), type);
  }
  return Record(&value, std::string(type), std::vector<std::string_view>(fields));
}

const Json* Record::find(std::string_view field) const {
  if (value_->is_array()) {
    const auto it = std::find(fields_.begin(), fields_.end(), field);
    if (it == fields_.end()) return nullptr;
    return &(*value_)[static_cast<std::size_t>(it - fields_.begin())];
  }
  const auto it = value_->find(field);
  return it == value_->end() ? nullptr : &*it;
}

Result<const Json*> Record::require(std::string_view field) const {
  const Json* found = find(field);
  if (found == nullptr) return fail("missing field `{}`", field);
  return found;
}

Result<std::string> Record::text(std::string_view field) const {
  auto member = require(field);
  if (!member) return fail(member.error());
  if (!(*member)->is_string()) {
    return fail("invalid type: {}, expected a string for `{}`", type_name(**member), field);
  }
  return (*member)->get<std::string>();
}

Result<std::optional<std::string>> Record::optional_text(std::string_view field) const {
  const Json* member = find(field);
  if (member == nullptr || member->is_null()) return std::optional<std::string>();
  if (!member->is_string()) {
    return fail("invalid type: {}, expected a string for `{}`", type_name(*member), field);
  }
  return std::optional<std::string>(member->get<std::string>());
}

Result<std::int64_t> Record::i64(std::string_view field) const {
  auto member = require(field);
  if (!member) return fail(member.error());
  auto value = as_i64(**member);
  if (!value) return fail("{} for `{}`", value.error(), field);
  return *value;
}

Result<std::optional<std::int64_t>> Record::optional_i64(std::string_view field) const {
  const Json* member = find(field);
  if (member == nullptr || member->is_null()) return std::optional<std::int64_t>();
  auto value = as_i64(*member);
  if (!value) return fail("{} for `{}`", value.error(), field);
  return std::optional<std::int64_t>(*value);
}

Result<std::uint64_t> Record::u64(std::string_view field) const {
  auto member = require(field);
  if (!member) return fail(member.error());
  auto value = as_u64(**member);
  if (!value) return fail("{} for `{}`", value.error(), field);
  return *value;
}

Result<bool> Record::flag(std::string_view field) const {
  auto member = require(field);
  if (!member) return fail(member.error());
  if (!(*member)->is_boolean()) {
    return fail("invalid type: {}, expected a boolean for `{}`", type_name(**member), field);
  }
  return (*member)->get<bool>();
}

std::string dump(const Ordered& value) {
  return value.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace quorl::json
