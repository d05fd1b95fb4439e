/*
 * Checks the strict JSON readers and the typed records built on them. parse_strict and
 * parse_strict_ordered read text into Json and Ordered values. They reject duplicate members,
 * nesting past kMaxDepth, invalid UTF-8 and trailing text, and report failures as an error text
 * where nlohmann would throw. Record::open reads a stored object or positional array into named
 * fields, and ArgsRecord::object reads only objects. Both read fields through typed accessors or
 * read(Field), and each words its refusals its own way. dump writes compact text in member order
 * and must not throw.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <tuple>

#include "core/json.hpp"

namespace quorl::json {
namespace {

// Duplicates count only within one object: the same key in sibling objects is allowed.
TEST(StrictJson, ParseTable) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {R"({"a":1})", true},
      {R"({"a":1,"a":2})", false},                // duplicate member
      {R"({"o":{"a":1},"p":{"a":2}})", true},     // same key in sibling objects
      {R"([{"a":1,"b":{"a":1,"a":1}}])", false},  // duplicate deep inside
      {R"({"a":1} x)", false},                    // trailing garbage
      {"{\"a\":\"\xFF\"}", false},                // invalid UTF-8
      {"", false},
      {"[1,2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_strict(c.text).has_value(), c.ok) << c.text;
}

// Wraps "0" in depth copies of open and close, e.g. nested(2, "[", "]") gives "[[0]]" and
// nested(2, R"({"a":)", "}") gives {"a":{"a":0}}.
std::string nested(std::size_t depth, const std::string& open, const std::string& close) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += "0";
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(StrictJson, RefusesNestingPastTheLimitInBothDocumentKinds) {
  struct Case {
    std::string what;
    std::string text;
    bool ok;
  };
  // Exactly kMaxDepth levels must be read, and one more must be refused. The 100000-level inputs
  // check that refusal comes before any walk deep enough to exhaust the stack.
  const std::vector<Case> cases = {
      {"arrays at the limit", nested(kMaxDepth, "[", "]"), true},
      {"objects at the limit", nested(kMaxDepth, R"({"a":)", "}"), true},
      {"arrays one past", nested(kMaxDepth + 1, "[", "]"), false},
      {"objects one past", nested(kMaxDepth + 1, R"({"a":)", "}"), false},
      {"100000 arrays", nested(100000, "[", "]"), false},
      {"100000 mixed", nested(50000, R"([{"k":)", "}]"), false},
      {"100000 unclosed", std::string(100000, '['), false},
  };
  const std::string refused = "JSON nested deeper than " + std::to_string(kMaxDepth) + " levels";
  for (const auto& c : cases) {
    auto plain = parse_strict(c.text);
    auto ordered = parse_strict_ordered(c.text);
    ASSERT_EQ(plain.has_value(), c.ok) << c.what;
    ASSERT_EQ(ordered.has_value(), c.ok) << c.what;
    if (c.ok) {
      // Every recursive walk of what was read stays within the stack.
      const Ordered copy = *ordered;
      // dump is compact, so a value read from compact text writes back byte for byte.
      EXPECT_EQ(dump(copy), c.text) << c.what;
      EXPECT_EQ(dump(*plain), c.text) << c.what;
    } else {
      EXPECT_EQ(plain.error(), refused) << c.what;
      EXPECT_EQ(ordered.error(), refused) << c.what;
    }
  }
}

TEST(StrictJson, ReadsValuesAsAPlainParseDoes) {
  const std::string text =
      R"({"z":18446744073709551615,"i":-9223372036854775808,"u":7,"f":3.0,"e":1e2,"s":"Grüße\n",)"
      R"("n":null,"t":true,"a":[1,[2,{}],[]],"o":{"b":{"a":1},"a":2}})";
  auto plain = parse_strict(text);
  auto ordered = parse_strict_ordered(text);
  ASSERT_TRUE(plain) << plain.error();
  ASSERT_TRUE(ordered) << ordered.error();
  EXPECT_EQ(*plain, Json::parse(text));
  EXPECT_EQ(*ordered, Ordered::parse(text));
  // Comparing dumped text also checks that members stay in the order they appear in the document.
  EXPECT_EQ(ordered->dump(), Ordered::parse(text).dump());  // members in document order
  EXPECT_TRUE((*plain)["z"].is_number_unsigned());
  EXPECT_TRUE((*plain)["u"].is_number_unsigned());
  EXPECT_TRUE((*plain)["i"].is_number_integer() && !(*plain)["i"].is_number_unsigned());
  EXPECT_TRUE((*plain)["f"].is_number_float());
  EXPECT_TRUE((*plain)["e"].is_number_float());
  // A UTF-8 byte order mark is accepted, as nlohmann's own parse does.
  EXPECT_TRUE(parse_strict("\xEF\xBB\xBF[1]"));
  // Parse errors keep nlohmann's texts.
  EXPECT_EQ(parse_strict("[1,]").error(), [] {
    try {
      const Json ignored = Json::parse("[1,]");
    } catch (const Json::exception& e) {
      return std::string(e.what());
    }
    return std::string();
  }());
}

TEST(StrictJson, DuplicatesAreFoundInLargeObjectsOfBothKinds) {
  // 20000 distinct members, so the duplicate check must stay usable on large objects.
  std::string text = "{";
  for (int i = 0; i < 20000; ++i)
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  auto with = [&](const std::string& last) { return text + last + "}"; };
  EXPECT_TRUE(parse_strict(with(R"("last":0)")));
  auto ordered = parse_strict_ordered(with(R"("last":0)"));
  ASSERT_TRUE(ordered);
  // 20000 generated members plus "last".
  EXPECT_EQ(ordered->size(), 20001u);
  // The first member is k0, so the ordered reader keeps insertion order.
  EXPECT_EQ(ordered->begin().key(), "k0");
  EXPECT_EQ((*ordered)["k19999"], 19999);
  // The duplicate error names the repeated key, here a key from early in the object found at the
  // very end.
  EXPECT_EQ(parse_strict(with(R"("k123":0)")).error(), "duplicate field `k123`");
  EXPECT_EQ(parse_strict_ordered(with(R"("k123":0)")).error(), "duplicate field `k123`");
}

TEST(StrictJson, RecordReadsObjectAndArrayForms) {
  for (const char* text : {R"({"id":"7","n":-3,"flag":true,"extra":0})", R"(["7",-3,true])"}) {
    auto doc = parse_strict(text);
    ASSERT_TRUE(doc);
    // An object is read by member name, and unknown members such as extra are skipped. An array is
    // read by position, in the order of the listed names.
    auto rec = Record::open(*doc, "Thing", {"id", "n", "flag"});
    ASSERT_TRUE(rec) << rec.error();
    EXPECT_EQ(rec->text("id").value(), "7");
    EXPECT_EQ(rec->i64("n").value(), -3);
    EXPECT_EQ(rec->flag("flag").value(), true);
  }
}

TEST(StrictJson, RecordErrors) {
  auto doc = parse_strict(R"({"s":5,"f":3.0,"big":18446744073709551615,"neg":-1,"nul":null})");
  ASSERT_TRUE(doc);
  auto rec = Record::open(*doc, "Thing", {"s", "f", "big", "neg", "nul", "missing"});
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->text("s"));
  EXPECT_FALSE(rec->i64("f"));    // a float is not an integer
  EXPECT_FALSE(rec->i64("big"));  // out of range for i64
  // A value too large for i64 is still read as u64.
  EXPECT_TRUE(rec->u64("big"));
  EXPECT_FALSE(rec->u64("neg"));
  // A missing field's error contains the field's name.
  EXPECT_NE(rec->text("missing").error().find("missing field `missing`"), std::string::npos);
  // optional_text gives nullopt for both null and a missing member, but a value of the wrong type
  // is still an error.
  EXPECT_EQ(rec->optional_text("nul").value(), std::nullopt);
  EXPECT_EQ(rec->optional_text("missing").value(), std::nullopt);
  EXPECT_FALSE(rec->optional_text("s"));

  auto arr = parse_strict(R"(["a"])");
  // An array must hold exactly one element per field.
  EXPECT_FALSE(Record::open(*arr, "Thing", {"a", "b"}));  // wrong length
  auto num = parse_strict("5");
  EXPECT_FALSE(Record::open(*num, "Thing", {"a"}));
}

// Every field kind read from the member `a`, as a stored record words a
// refusal and as the pages are told about their arguments.
TEST(StrictJson, RecordReadsEachKindAndWordsEachRefusal) {
  using I32 = std::optional<std::int32_t>;
  using U64 = std::optional<std::uint64_t>;
  using Text = std::optional<std::string>;
  // An empty value means a refusal. plain is Record's wording, which names the field. quoting is
  // ArgsRecord's wording, which quotes the offending value instead, e.g. 5 read as text gives
  // "invalid type: integer `5`, expected a string".
  struct Case {
    const char* doc;
    Kind kind;
    std::optional<Value> value;  // none: refused with these texts
    std::string plain = {};
    std::string quoting = {};
  };
  const Case cases[] = {
      {R"({"a":"x","extra":[1]})", Kind::Text, Value(std::string("x"))},
      {R"({"b":"x"})", Kind::Text, {}, "missing field `a`", "missing required key a"},
      {R"({"a":null})",
       Kind::Text,
       {},
       "invalid type: null, expected a string for `a`",
       "invalid type: null, expected a string"},
      {R"({"a":5})",
       Kind::Text,
       {},
       "invalid type: integer, expected a string for `a`",
       "invalid type: integer `5`, expected a string"},
      {R"({})", Kind::OptionalText, Value(Text())},
      {R"({"a":null})", Kind::OptionalText, Value(Text())},
      {R"({"a":"y"})", Kind::OptionalText, Value(Text("y"))},
      {R"({"a":[]})",
       Kind::OptionalText,
       {},
       "invalid type: array, expected a string for `a`",
       "invalid type: an array, expected a string or null"},
      {R"({"a":false})", Kind::Flag, Value(false)},
      {R"({})", Kind::Flag, {}, "missing field `a`", "missing required key a"},
      {R"({"a":"true"})",
       Kind::Flag,
       {},
       "invalid type: string, expected a boolean for `a`",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"a":-9223372036854775808})", Kind::I64, Value(std::numeric_limits<std::int64_t>::min())},
      {R"({"a":9223372036854775808})",
       Kind::I64,
       {},
       "invalid value: integer `9223372036854775808`, expected i64 for `a`",
       "invalid value: integer `9223372036854775808`, expected an integer"},
      {R"({"a":3.0})",
       Kind::I64,
       {},
       "invalid type: float, expected i64 for `a`",
       "invalid type: floating point `3.0`, expected an integer"},
      {R"({"a":18446744073709551615})", Kind::U64,
       Value(std::numeric_limits<std::uint64_t>::max())},
      {R"({"a":-1})",
       Kind::U64,
       {},
       "invalid value: integer `-1`, expected u64 for `a`",
       "invalid value: integer `-1`, expected a non-negative integer"},
      {R"({"a":null})", Kind::OptionalU64, Value(U64())},
      {R"({"a":0})", Kind::OptionalU64, Value(U64(0))},
      {R"({"a":-1})",
       Kind::OptionalU64,
       {},
       "invalid value: integer `-1`, expected u64 for `a`",
       "invalid value: integer `-1`, expected a non-negative integer or null"},
      {R"({"a":"3"})",
       Kind::OptionalU64,
       {},
       "invalid type: string, expected u64 for `a`",
       "invalid type: string \"3\", expected a non-negative integer or null"},
      {R"({"a":2147483647})", Kind::OptionalI32, Value(I32(2147483647))},
      {R"({"a":-2147483648})", Kind::OptionalI32, Value(I32(-2147483647 - 1))},
      {R"({"a":2147483648})",
       Kind::OptionalI32,
       {},
       "invalid value: integer `2147483648`, expected i32 for `a`",
       "invalid value: integer `2147483648`, expected a 32-bit integer or null"},
      {R"({"a":-2147483649})",
       Kind::OptionalI32,
       {},
       "invalid value: integer `-2147483649`, expected i32 for `a`",
       "invalid value: integer `-2147483649`, expected a 32-bit integer or null"},
      {R"({"a":true})",
       Kind::OptionalI32,
       {},
       "invalid type: boolean, expected i32 for `a`",
       "invalid type: boolean `true`, expected a 32-bit integer or null"},
  };
  for (const auto& c : cases) {
    // read dispatches on the field's kind and returns a Value of the matching type.
    const Field field{"a", c.kind};
    const auto stored = parse_strict(c.doc);
    ASSERT_TRUE(stored) << c.doc;
    // open only checks that the document is an object or array, so a missing or mistyped field
    // surfaces from read, not from open.
    const auto plain = Record::open(*stored, "Thing", {"a"})->read(field);
    auto payload = parse_strict_ordered(c.doc);
    ASSERT_TRUE(payload) << c.doc;
    // ArgsRecord reads the ordered payload, which the later test shows it may take text out of.
    const auto quoting = ArgsRecord::object(*payload)->read(field);
    if (c.value) {
      ASSERT_TRUE(plain) << c.doc << ": " << plain.error();
      EXPECT_EQ(*plain, *c.value) << c.doc;
      ASSERT_TRUE(quoting) << c.doc << ": " << quoting.error();
      EXPECT_EQ(*quoting, *c.value) << c.doc;
    } else {
      ASSERT_FALSE(plain) << c.doc;
      EXPECT_EQ(plain.error(), c.plain) << c.doc;
      ASSERT_FALSE(quoting) << c.doc;
      EXPECT_EQ(quoting.error(), c.quoting) << c.doc;
    }
  }
}

TEST(StrictJson, RecordShapesAndReadingInOrder) {
  struct Case {
    const char* doc;
    std::string error;  // empty: opened
  };
  const Case opened[] = {
      {R"(["x"])", ""},
      {R"(["x", 1])", "invalid length 2, expected struct Thing with 1 element"},
      {"[]", "invalid length 0, expected struct Thing with 1 element"},
      {"5", "invalid type: integer, expected struct Thing"},
      {"null", "invalid type: null, expected struct Thing"},
  };
  for (const auto& c : opened) {
    const auto doc = parse_strict(c.doc);
    const auto record = Record::open(*doc, "Thing", {"a"});
    // Compares the error text, or an empty string when the record opened.
    EXPECT_EQ(record ? "" : record.error(), c.error) << c.doc;
  }
  auto pair = parse_strict("[1]");
  // The count word follows the number: "2 elements", but "1 element" above.
  EXPECT_EQ(Record::open(*pair, "Pair", {"a", "b"}).error(),
            "invalid length 1, expected struct Pair with 2 elements");
  // ArgsRecord accepts only objects, so an array refused here would be read positionally by
  // Record.
  for (const char* doc : {R"(["x"])", "null", R"("x")"}) {
    auto payload = parse_strict_ordered(doc);
    const auto record = ArgsRecord::object(*payload);
    ASSERT_FALSE(record) << doc;
    EXPECT_TRUE(record.error().ends_with(", expected a JSON object")) << record.error();
  }

  // Several fields at once, in order; the first that cannot be read decides.
  auto doc = parse_strict(R"({"n":-1,"t":7,"s":"x"})");
  auto record = Record::open(*doc, "Thing", {"s", "n", "t"});
  const std::string_view names[] = {"s", "n"};
  // get_all reads the listed names in order into a tuple of the given types: s as a string and n =
  // -1 as an optional i64.
  const auto both = record->get_all<std::string, std::optional<std::int64_t>>(names);
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(*both, std::make_tuple(std::string("x"), std::optional<std::int64_t>(-1)));
  const std::string_view bad[] = {"s", "t", "n"};
  // s reads, then t = 7 is not a string, so the error names t and n is never tried.
  const auto refused = record->get_all<std::string, std::string, std::uint64_t>(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid type: integer, expected a string for `t`");
  // A record over arguments hands each text on to the caller.
  auto args = parse_strict_ordered(R"({"s":"moved"})");
  // After text() the payload's member is empty, so the text was taken out of the payload rather
  // than left in place.
  EXPECT_EQ(ArgsRecord::object(*args)->text("s").value(), "moved");
  EXPECT_EQ((*args)["s"], "") << "the text was copied, not moved";
}

TEST(StrictJson, DumpIsCompactOrderedAndNeverThrows) {
  Ordered o;
  o["zeta"] = 1;
  o["alpha"] = "x";
  // Members come out in insertion order, not sorted by key.
  EXPECT_EQ(dump(o), R"({"zeta":1,"alpha":"x"})");
  Ordered bad = std::string("\xFF");
  // nlohmann's dump throws on invalid UTF-8 by default, and this dump must not let that escape.
  EXPECT_NO_THROW(dump(bad));
}

}  // namespace
}  // namespace quorl::json
