// The shared strict JSON reader as the known-answer tests use it: the number
// range they need, member lookup, the error position, and the test accessors
// refusing a value of the wrong shape.
#include <gtest/gtest.h>

#include <string>

#include "json_reader.h"
#include "test_support.h"

namespace {

using tessavo::json::ParseError;
using tessavo::json::readObjectDocument;
using tessavo::json::Value;
using testsupport::Json;

Value read(const std::string& text) { return readObjectDocument(text, "the test document"); }

std::string parseErrorOf(const std::string& text) {
  try {
    read(text);
  } catch (const ParseError& e) {
    return e.what();
  }
  return "<no exception>";
}

TEST(JsonReader, WholeNumbersOfEveryWordSize) {
  const Value doc = read("{\"w\": [0, 1, 4294967295, 4294967296, -1, 9223372036854775807]}");
  const Json words = Json(doc)["w"];
  const auto items = words.array();
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items[0].u32(), 0u);
  EXPECT_EQ(items[1].u32(), 1u);
  EXPECT_EQ(items[2].u32(), 4294967295u);
  EXPECT_EQ(doc.find("w")->items[3].integer, 4294967296LL);
  EXPECT_EQ(doc.find("w")->items[5].integer, 9223372036854775807LL);
  EXPECT_EQ(testsupport::errorOf([&] { items[3].u32(); }),
            "json: expected an unsigned 32-bit number, got a number");
  EXPECT_EQ(testsupport::errorOf([&] { items[4].u32(); }),
            "json: expected an unsigned 32-bit number, got a number");
  EXPECT_EQ(items[4].integer(), -1);
}

TEST(JsonReader, MembersInOrderAndStrings) {
  const Value doc = read("\xEF\xBB\xBF {\"b\": \"\\u00e9\\ud83d\\ude00\", \"a\": true, \"n\": null}");
  ASSERT_EQ(doc.kind, Value::kObject);
  ASSERT_EQ(doc.names.size(), 3u);
  EXPECT_EQ(doc.names[0], "b");
  EXPECT_EQ(doc.names[1], "a");
  EXPECT_EQ(Json(doc)["b"].string(), "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(doc.find("a")->kind, Value::kBool);
  EXPECT_TRUE(doc.find("a")->boolean);
  EXPECT_EQ(doc.find("n")->kind, Value::kNull);
  EXPECT_EQ(doc.find("missing"), nullptr);
  EXPECT_EQ(doc.find("a")->find("a"), nullptr) << "not an object";
}

TEST(JsonReader, ErrorsSayWhere) {
  EXPECT_EQ(parseErrorOf("[1]"), "line 1, column 1: the test document must be one JSON object");
  EXPECT_EQ(parseErrorOf(""), "line 1, column 1: the file is empty, expected an object");
  EXPECT_EQ(parseErrorOf("{\n  \"a\": 1.5}"), "line 2, column 8: only whole numbers are allowed");
  EXPECT_EQ(parseErrorOf("{\"a\": 1, \"a\": 2}"), "line 1, column 10: duplicate key \"a\"");
  EXPECT_EQ(parseErrorOf("{\"a\": [1,]}"), "line 1, column 10: trailing comma before ']'");
  EXPECT_EQ(parseErrorOf("{\"a\": \"b,\n\"c\": 1}"),
            "line 1, column 10: a line break inside a string: its closing double quote is missing");
  EXPECT_EQ(parseErrorOf("{a\": 1}"),
            "line 1, column 2: expected a member name in double quotes, found a letter or digit: its opening double "
            "quote is missing");
  EXPECT_EQ(parseErrorOf("{\"a\": 1} x"), "line 1, column 10: unexpected text after the closing '}'");
}

TEST(JsonReader, AccessorsRefuseTheWrongShape) {
  const Value doc = read("{\"s\": \"text\", \"n\": 3, \"a\": []}");
  const Json root(doc);
  EXPECT_EQ(testsupport::errorOf([&] { root["missing"]; }), "json: missing member missing");
  EXPECT_EQ(testsupport::errorOf([&] { root["s"]["x"]; }),
            "json: expected an object (looking up x), got a string");
  EXPECT_EQ(testsupport::errorOf([&] { root["s"].array(); }), "json: expected an array, got a string");
  EXPECT_EQ(testsupport::errorOf([&] { root["n"].string(); }), "json: expected a string, got a number");
  EXPECT_EQ(testsupport::errorOf([&] { root["a"].u32(); }),
            "json: expected an unsigned 32-bit number, got an array");
  EXPECT_EQ(testsupport::errorOf([&] { root["s"].integer(); }),
            "json: expected a 32-bit integer, got a string");
  EXPECT_EQ(root["n"].integer(), 3);
  EXPECT_TRUE(root["a"].array().empty());
}

}  // namespace
