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
