/*
 * Checks the JSON writer's exact output, byte for byte, and the typed decoder that fills a struct
 * from text. The decoder half uses a small record with its own decodeJson, the hook a type
 * supplies to be read this way.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include "base/json_decode.h"

namespace pellux {
namespace {

TEST(Json, EscapesHtmlAndLineSeparatorsInsideStrings) {
  OrderedJson j = OrderedJson::object();
  // The two byte runs at the end are U+2028 and U+2029 in UTF-8. Keys are escaped as well as
  // values.
  j["a<b>&c"] = "x<y>&z\xe2\x80\xa8\xe2\x80\xa9";
  EXPECT_EQ(jsonCompact(j), R"({"a\u003cb\u003e\u0026c":"x\u003cy\u003e\u0026z\u2028\u2029"})");
}

TEST(Json, IndentedFormAndInvalidUtf8) {
  OrderedJson j = OrderedJson::object();
  j["b"] = 1;
  j["a"] = OrderedJson::array({"x", true});
  j["e"] = OrderedJson::array();
  j["s"] = std::string("bad\xff");
  // Keys keep the order of insertion, b before a. The empty array stays on one line, and the
  // invalid byte becomes U+FFFD, whose UTF-8 form is ef bf bd.
  EXPECT_EQ(jsonIndented(j, 1),
            "{\n \"b\": 1,\n \"a\": [\n  \"x\",\n  true\n ],\n \"e\": [],\n \"s\": "
            "\"bad\xef\xbf\xbd\"\n}");
}

struct Rec {
  std::string name;
  int64_t n = 0;
  std::vector<std::string> list;
};
void decodeJson(const Json& j, Rec& out, JsonDecoder& d) {
  // Stops before the fields are read when the value is not an object, as for "[1]" below.
  if (!d.expectObject(j)) return;
  d.field(j, "name", out.name);
  d.field(j, "n", out.n);
  d.field(j, "list", out.list);
}

TEST(JsonDecode, TolerantButTyped) {
  Rec r;
  // A null leaves the field at its default and an unknown key is ignored.
  ASSERT_TRUE(decodeJsonText(R"({"name":"x","n":null,"extra":1,"list":["a"]})", r).ok());
  EXPECT_EQ(r.name, "x");
  EXPECT_EQ(r.n, 0);
  EXPECT_EQ(r.list, std::vector<std::string>{"a"});

  // The messages end with the path to the bad value, with array indexes counted from 0, so the 2
  // is at list[1]. A mismatch at the top level has no path.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"n":"1"})", "cannot decode string into integer at n"},
      {R"({"n":1.5})", "cannot decode number into integer at n"},
      {R"({"list":["a",2]})", "cannot decode number into string at list[1]"},
      {R"([1])", "cannot decode array into object"},
  };
  for (const auto& [text, want] : bad) {
    Rec x;
    auto res = decodeJsonText(text, x);
    ASSERT_FALSE(res.ok()) << text;
    EXPECT_EQ(res.error().text(), want);
  }
  auto broken = decodeJsonText("{", r);
  ASSERT_FALSE(broken.ok());
  // The JSON library's own exception text must not show through in the error.
  EXPECT_EQ(broken.error().text().find("[json.exception"), std::string::npos);
}

}  // namespace
}  // namespace pellux
