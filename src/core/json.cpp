#include "core/json.hpp"

#include <algorithm>
#include <limits>
#include <set>

namespace quorl::json {
namespace {

struct DuplicateMember {
  std::string key;
};

// Shared by both document kinds: the parser callback keeps the member names
// of every open object and stops at the first repeated one.
template <class Doc>
Result<Doc> parse_strict_as(std::string_view text) {
  std::vector<std::set<std::string>> open_objects;
  auto callback = [&](int /*depth*/, typename Doc::parse_event_t event, Doc& parsed) {
    switch (event) {
      case Doc::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Doc::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Doc::parse_event_t::key:
        if (!open_objects.empty() &&
            !open_objects.back().insert(parsed.template get<std::string>()).second) {
          throw DuplicateMember{parsed.template get<std::string>()};
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    return Doc::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true);
  } catch (const DuplicateMember& dup) {
    return fail("duplicate field `{}`", dup.key);
  } catch (const typename Doc::exception& e) {
    return fail("{}", e.what());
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
