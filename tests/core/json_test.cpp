#include <gtest/gtest.h>

#include "core/json.hpp"

namespace quorl::json {
namespace {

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
  std::string text = "{";
  for (int i = 0; i < 20000; ++i)
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  auto with = [&](const std::string& last) { return text + last + "}"; };
  EXPECT_TRUE(parse_strict(with(R"("last":0)")));
  auto ordered = parse_strict_ordered(with(R"("last":0)"));
  ASSERT_TRUE(ordered);
  EXPECT_EQ(ordered->size(), 20001u);
  EXPECT_EQ(ordered->begin().key(), "k0");
  EXPECT_EQ((*ordered)["k19999"], 19999);
  EXPECT_EQ(parse_strict(with(R"("k123":0)")).error(), "duplicate field `k123`");
  EXPECT_EQ(parse_strict_ordered(with(R"("k123":0)")).error(), "duplicate field `k123`");
}

TEST(StrictJson, RecordReadsObjectAndArrayForms) {
  for (const char* text : {R"({"id":"7","n":-3,"flag":true,"extra":0})", R"(["7",-3,true])"}) {
    auto doc = parse_strict(text);
    ASSERT_TRUE(doc);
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
  EXPECT_TRUE(rec->u64("big"));
  EXPECT_FALSE(rec->u64("neg"));
  EXPECT_NE(rec->text("missing").error().find("missing field `missing`"), std::string::npos);
  EXPECT_EQ(rec->optional_text("nul").value(), std::nullopt);
  EXPECT_EQ(rec->optional_text("missing").value(), std::nullopt);
  EXPECT_FALSE(rec->optional_text("s"));

  auto arr = parse_strict(R"(["a"])");
  EXPECT_FALSE(Record::open(*arr, "Thing", {"a", "b"}));  // wrong length
  auto num = parse_strict("5");
  EXPECT_FALSE(Record::open(*num, "Thing", {"a"}));
}

TEST(StrictJson, DumpIsCompactOrderedAndNeverThrows) {
  Ordered o;
  o["zeta"] = 1;
  o["alpha"] = "x";
  EXPECT_EQ(dump(o), R"({"zeta":1,"alpha":"x"})");
  Ordered bad = std::string("\xFF");
  EXPECT_NO_THROW(dump(bad));
}

}  // namespace
}  // namespace quorl::json
