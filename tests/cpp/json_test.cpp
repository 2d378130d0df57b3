// The known-answer file as the tests see it: the document the build wrote
// from it, and the accessors refusing a value of the wrong shape or range.
#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace {

using testsupport::Json;
using J = testsupport::JsonValue;

TEST(KnownAnswers, TheDocumentHoldsItsParts) {
  TESSAVO_REQUIRE_VECTORS(vectors);
  EXPECT_FALSE(vectors["generator"].array().empty());
  EXPECT_FALSE(vectors["note"].string().empty());
  EXPECT_EQ(testsupport::cipherVectors().names.front(), "note") << "members keep the file's order";
}

TEST(KnownAnswers, WholeNumbersOfEveryWordSize) {
  const J doc = J::ofObject({{"w", J::ofArray({J::ofInt(0), J::ofInt(1), J::ofInt(4294967295LL),
                                                J::ofInt(4294967296LL), J::ofInt(-1)})}});
  const auto items = Json(doc)["w"].array();
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].u32(), 0u);
  EXPECT_EQ(items[1].u32(), 1u);
  EXPECT_EQ(items[2].u32(), 4294967295u);
  EXPECT_EQ(testsupport::errorOf([&] { items[3].u32(); }), "json: expected an unsigned 32-bit number, got a number");
  EXPECT_EQ(testsupport::errorOf([&] { items[4].u32(); }), "json: expected an unsigned 32-bit number, got a number");
  EXPECT_EQ(items[4].integer(), -1);
  EXPECT_EQ(testsupport::errorOf([&] { items[3].integer(); }), "json: expected a 32-bit integer, got a number");
}

TEST(KnownAnswers, AccessorsRefuseTheWrongShape) {
  const J doc = J::ofObject({{"s", J::ofText("text")}, {"n", J::ofInt(3)}, {"a", J::ofArray({})},
                             {"b", J::ofBool(true)}, {"z", J::ofNull()}});
  const Json root(doc);
  EXPECT_EQ(testsupport::errorOf([&] { root["missing"]; }), "json: missing member missing");
  EXPECT_EQ(testsupport::errorOf([&] { root["s"]["x"]; }), "json: expected an object (looking up x), got a string");
  EXPECT_EQ(testsupport::errorOf([&] { root["s"].array(); }), "json: expected an array, got a string");
  EXPECT_EQ(testsupport::errorOf([&] { root["n"].string(); }), "json: expected a string, got a number");
  EXPECT_EQ(testsupport::errorOf([&] { root["a"].u32(); }), "json: expected an unsigned 32-bit number, got an array");
  EXPECT_EQ(testsupport::errorOf([&] { root["s"].integer(); }), "json: expected a 32-bit integer, got a string");
  EXPECT_EQ(testsupport::errorOf([&] { root["b"].string(); }), "json: expected a string, got a boolean");
  EXPECT_EQ(testsupport::errorOf([&] { root["z"].array(); }), "json: expected an array, got null");
  EXPECT_EQ(root["n"].integer(), 3);
  EXPECT_TRUE(root["a"].array().empty());
  EXPECT_EQ(doc.find("s")->find("s"), nullptr) << "not an object";
}

}  // namespace
