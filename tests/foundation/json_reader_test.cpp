/*
 * Checks the strict JSON reader from raw text up to typed fields. Text goes through parse into a
 * document, whose root is then walked with member and element ranges or matched against a field
 * table by readObjectFields. Failures are compared as exact error values, so a change that still
 * refuses an input but under another name breaks a test. The document variable stays alive for as
 * long as the values taken from it are used.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "extractor/foundation/json_reader.h"

namespace hm {
namespace {

// 1,048,576 bytes, which must stay above the largest text given to parse() below: 20,000 entries
// of at most 35 bytes each, about 700,000 bytes.
constexpr std::size_t kCap = 1 << 20;

// The caller of JsonDocument::parse names the error for an oversized text, so this helper has to
// pass one even though its inputs stay below the cap.
Result<JsonDocument> parse(std::string_view text) {
  return JsonDocument::parse(text, kCap, Error::UpdateDocumentTooLarge);
}

TEST(JsonDocumentParse, SyntaxErrorsAndCaps) {
  // Text that stops too early is told apart from text that is wrong where it stands. The first
  // member is a std::string, not a C string, so the case with a NUL after "{}" keeps its third
  // byte. Text after a complete value is a syntax error whatever it holds: "{} 1e400" does not
  // report the number's overflow.
  const std::pair<std::string, Error> cases[] = {
      {"", Error::UnexpectedEndOfInput},
      {"   ", Error::UnexpectedEndOfInput},
      {"{\"a\":1", Error::UnexpectedEndOfInput},
      {"{\"a\":\"abc", Error::UnexpectedEndOfInput},
      {"{\"a\":", Error::UnexpectedEndOfInput},
      {"[1,2", Error::UnexpectedEndOfInput},
      {"{} x", Error::SyntaxError},
      {"{}{}", Error::SyntaxError},
      {"{} t", Error::SyntaxError},  // text after the value, cut off inside its token
      {"{}1", Error::SyntaxError},
      {"[1] \"x", Error::SyntaxError},
      {"{} 1e400", Error::SyntaxError},
      {"{\"a\" 1}", Error::SyntaxError},
      {"{\"a\":1,}", Error::SyntaxError},
      {"{'a':1}", Error::SyntaxError},
      {"{\"a\":01}", Error::SyntaxError},
      {"{\"a\":NaN}", Error::SyntaxError},
      {"{\"a\":\"\xC0\xAF\"}", Error::SyntaxError},         // overlong UTF-8 in a string
      {"{\"a\":\"\\ud800\"}", Error::SyntaxError},          // unpaired surrogate escape
      {"{\"a\":\"x\ny\"}", Error::SyntaxError},             // raw control character
      {"\xEF\xBB\xBF{}", Error::SyntaxError},               // byte-order mark
      {"{/*c*/}", Error::SyntaxError},
      {std::string("{}\0", 3), Error::SyntaxError},
  };
  for (const auto& [text, error] : cases) {
    auto doc = parse(text);
    ASSERT_FALSE(doc) << text;
    EXPECT_EQ(doc.error(), error) << text;
  }
  // All four JSON whitespace characters are accepted in front of the value, and trailing
  // whitespace is not taken for extra text.
  EXPECT_TRUE(parse(" \t\r\n{}\n "));
  // The cap is checked before any byte is looked at: exactly the cap passes.
  EXPECT_EQ(JsonDocument::parse("{}  ", 3, Error::RecipeTooLarge), fail(Error::RecipeTooLarge));
  EXPECT_TRUE(JsonDocument::parse("{}  ", 4, Error::RecipeTooLarge));
  // Two bytes that are not UTF-8 against a cap of one: the size error wins over the syntax error
  // they would otherwise give.
  EXPECT_EQ(JsonDocument::parse("\xFF\xFF", 1, Error::RecipeTooLarge), fail(Error::RecipeTooLarge));
}

TEST(JsonDocumentParse, TreeKeepsValuesRepeatsAndDeepNesting) {
  auto doc = parse(R"({"s":"a\"\\\/\u00e9\ud83d\ude00","n":null,"t":true,"f":false,
                      "arr":[1,[2,3],{"x":[]},"y"],"o":{"k":1,"k":2},"e":{}})");
  ASSERT_TRUE(doc);
  // The range is copied out of the temporary result before the loop. Before C++23, looping
  // directly over the dereferenced temporary could leave the loop reading a destroyed object.
  const JsonMemberRange members = *doc->root().members();
  std::vector<std::string_view> keys;
  for (const JsonMember m : members) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string_view>{"s", "n", "t", "f", "arr", "o", "e"}));

  // One iterator moves through the members in document order, so each check below depends on the
  // increments before it; adding or removing one shifts all later checks to another key.
  auto it = members.begin();
  EXPECT_EQ((*it).value.asString(), std::string_view("a\"\\/\xC3\xA9\xF0\x9F\x98\x80"));
  EXPECT_TRUE((*++it).value.isNull());
  EXPECT_EQ((*++it).value.asBool(), true);
  EXPECT_EQ((*++it).value.asBool(), false);
  const JsonValue arr = (*++it).value;
  EXPECT_EQ(arr.arraySize(), 4u);
  std::vector<JsonType> types;
  const JsonArrayRange arrElements = *arr.elements();
  for (const JsonValue v : arrElements) types.push_back(v.type());
  EXPECT_EQ(types, (std::vector<JsonType>{JsonType::number, JsonType::array, JsonType::object,
                                          JsonType::string}));
  const JsonValue repeated = (*++it).value;
  int count = 0;
  const JsonMemberRange repeatedMembers = *repeated.members();
  for (const JsonMember m : repeatedMembers) {
    EXPECT_EQ(m.key, "k");
    ++count;
  }
  EXPECT_EQ(count, 2);  // both kept: readers decide what a repetition means
  const JsonMemberRange emptyMembers = *(*++it).value.members();
  EXPECT_EQ(emptyMembers.begin(), emptyMembers.end());
  // "e" is the last of the seven members, so one more step has to reach the end.
  EXPECT_EQ(++it, members.end());

  // Wrong-type access is UnexpectedToken.
  EXPECT_EQ(arr.asString(), fail(Error::UnexpectedToken));
  // The root is an object, so both array accessors refuse it instead of answering with an empty
  // array.
  EXPECT_EQ(doc->root().arraySize(), fail(Error::UnexpectedToken));
  EXPECT_EQ(doc->root().elements(), fail(Error::UnexpectedToken));

  // 100,000 nested arrays: a parser that called itself once per level would risk running out of
  // stack here.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  EXPECT_TRUE(parse(deep));
}

TEST(JsonNumbers, TakenExactlyFromTheTokenText) {
  auto doc = parse(
      R"([0,-0,18446744073709551615,18446744073709551616,9007199254740993,-9223372036854775808,
          2.0,1e3,1.5,1e-1,10e-1,1E300,0e999999999999,-1,1.0e19,2e19])");
  // The indexes used below follow the order of the literals above; the count of 16 is asserted
  // before any of them is used.
  ASSERT_TRUE(doc);
  std::vector<JsonValue> v;
  const JsonArrayRange all = *doc->root().elements();
  for (const JsonValue e : all) v.push_back(e);
  ASSERT_EQ(v.size(), 16u);
  EXPECT_EQ(v[0].numberText(), std::string_view("0"));
  EXPECT_EQ(v[1].numberText(), std::string_view("-0"));
  EXPECT_EQ(v[1].asInteger<std::uint64_t>(), 0u);
  EXPECT_EQ(v[2].asInteger<std::uint64_t>(), UINT64_MAX);
  EXPECT_EQ(v[2].asInteger<std::int64_t>(), fail(Error::Overflow));
  // 2^64, one more than the largest unsigned 64-bit value.
  EXPECT_EQ(v[3].asInteger<std::uint64_t>(), fail(Error::Overflow));
  EXPECT_EQ(v[4].asInteger<std::uint64_t>(), 9007199254740993u);  // not rounded through a double
  EXPECT_EQ(v[5].asInteger<std::int64_t>(), INT64_MIN);
  EXPECT_EQ(v[5].asInteger<std::uint64_t>(), fail(Error::Overflow));
  // A fraction or exponent is accepted as long as the value is whole: 2.0 gives 2, and 1e3 gives
  // 1000, which fits 16 bits but not 8.
  EXPECT_EQ(v[6].asInteger<std::uint32_t>(), 2u);
  EXPECT_EQ(v[7].asInteger<std::uint16_t>(), 1000u);
  EXPECT_EQ(v[7].asInteger<std::uint8_t>(), fail(Error::Overflow));
  // 1.5 and 1e-1 are not whole, which is InvalidNumber; Overflow is kept for whole values outside
  // the target type.
  EXPECT_EQ(v[8].asInteger<std::int64_t>(), fail(Error::InvalidNumber));
  EXPECT_EQ(v[9].asInteger<std::int64_t>(), fail(Error::InvalidNumber));
  // The value counts, not the sign of the exponent: 10e-1 is exactly 1.
  EXPECT_EQ(v[10].asInteger<std::int64_t>(), 1);
  EXPECT_EQ(v[11].asInteger<std::uint64_t>(), fail(Error::Overflow));
  // Zero times any power of ten is zero, so the huge exponent must not be reported as an overflow.
  EXPECT_EQ(v[12].asInteger<std::uint64_t>(), 0u);
  EXPECT_EQ(v[13].asInteger<std::uint64_t>(), fail(Error::Overflow));
  // 10^19 lies below 2^64 - 1, about 1.8447 * 10^19, and 2 * 10^19 lies above it.
  EXPECT_EQ(v[14].asInteger<std::uint64_t>(), 10000000000000000000u);
  EXPECT_EQ(v[15].asInteger<std::uint64_t>(), fail(Error::Overflow));

  // Beyond even a double's range the document itself is refused.
  EXPECT_EQ(parse("[1E400]").error(), Error::Overflow);

  // This test looks at the spelling, not the value: "-0" converts to 0 above, yet is not a plain
  // integer token.
  EXPECT_TRUE(isPlainIntegerToken("0"));
  EXPECT_TRUE(isPlainIntegerToken("-12"));
  EXPECT_FALSE(isPlainIntegerToken("-0"));
  EXPECT_FALSE(isPlainIntegerToken("1.0"));
  EXPECT_FALSE(isPlainIntegerToken("1e0"));
  EXPECT_FALSE(isPlainIntegerToken(""));
  // A text holding a number goes through the same conversion.
  EXPECT_EQ(parseJsonUnsignedText("4096", UINT64_MAX), 4096u);
  // The whole text must be a JSON number, so a leading space, a plus sign and a hexadecimal prefix
  // are refused.
  EXPECT_EQ(parseJsonUnsignedText(" 1", UINT64_MAX), fail(Error::InvalidNumber));
  EXPECT_EQ(parseJsonUnsignedText("+1", UINT64_MAX), fail(Error::InvalidNumber));
  EXPECT_EQ(parseJsonIntegerText("0x10", INT64_MIN, INT64_MAX), fail(Error::InvalidNumber));
}

TEST(ObjectFields, DeclaredFieldsGiveTheDocumentErrorNames) {
  // The first flag makes a field required and the second lets it be null, as the cases for "name"
  // and "hash" show. The position in this table is also the index of the field's slot in the
  // values array.
  const JsonField fields[] = {
      {"name", JsonFieldType::string, true, false},
      {"hash", JsonFieldType::string, false, true},
      {"size", JsonFieldType::integer, false, false},
      {"show", JsonFieldType::boolean, false, false},
      {"list", JsonFieldType::array, false, false},
  };
  struct Case {
    const char* text;
    UnknownKeys unknown;
    Status expected;
  };
  // An empty expected status means success. A skipped unknown key may repeat, and a "name" nested
  // inside it does not count as a duplicate of the outer one.
  const Case cases[] = {
      {R"({"name":"a"})", UnknownKeys::reject, {}},
      {R"({"hash":null,"name":"a","size":3,"show":true,"list":[]})", UnknownKeys::reject, {}},
      {R"({"name":"a","extra":{"name":1}})", UnknownKeys::skip, {}},
      {R"({"name":"a","extra":1,"extra":2})", UnknownKeys::skip, {}},
      {R"({"name":"a","extra":1})", UnknownKeys::reject, fail(Error::UnknownField)},
      {R"({"name":"a","name":"b"})", UnknownKeys::skip, fail(Error::DuplicateField)},
      {R"({"hash":"x"})", UnknownKeys::skip, fail(Error::MissingField)},
      {R"({"name":null})", UnknownKeys::skip, fail(Error::UnexpectedToken)},
      {R"({"name":"a","size":"3"})", UnknownKeys::skip, fail(Error::UnexpectedToken)},
      {R"({"name":"a","show":1})", UnknownKeys::skip, fail(Error::UnexpectedToken)},
      {R"({"name":"a","list":{}})", UnknownKeys::skip, fail(Error::UnexpectedToken)},
      {R"(["name"])", UnknownKeys::skip, fail(Error::UnexpectedToken)},
      // Document order decides which error comes first.
      {R"({"extra":1,"name":"a","name":"b"})", UnknownKeys::reject, fail(Error::UnknownField)},
      {R"({"name":1,"extra":1})", UnknownKeys::reject, fail(Error::UnexpectedToken)},
  };
  for (const auto& c : cases) {
    auto doc = parse(c.text);
    // Each text is valid JSON, so the status compared below comes from reading the fields, not
    // from parsing.
    ASSERT_TRUE(doc) << c.text;
    JsonValue values[std::size(fields)];
    EXPECT_EQ(readObjectFields(doc->root(), fields, c.unknown, values), c.expected) << c.text;
  }

  // The keys stand in another order than in the table, yet the slots follow the table: values[0]
  // is "name", the last key of the text.
  auto doc = parse(R"({"size":18446744073709551615,"hash":null,"name":"n"})");
  ASSERT_TRUE(doc);
  JsonValue values[std::size(fields)];
  ASSERT_TRUE(readObjectFields(doc->root(), fields, UnknownKeys::reject, values));
  EXPECT_EQ(values[0].asString(), std::string_view("n"));
  EXPECT_EQ(*values[1].asOptionalString(), std::nullopt);
  EXPECT_EQ(values[2].asInteger<std::uint64_t>(), UINT64_MAX);
  // The integer field type sets no width; the range is checked when the value is converted.
  EXPECT_EQ(values[2].asInteger<std::uint32_t>(), fail(Error::Overflow));
  // "show" is not in the text, so its slot is not present. Read as an optional string it gives no
  // value, just as the explicit null of "hash" does.
  EXPECT_FALSE(values[3].present());
  EXPECT_EQ(*values[3].asOptionalString(), std::nullopt);
}

TEST(ObjectFields, WalksLargeArraysOfObjects) {
  std::string text = "{\"entries\":[";
  for (int i = 0; i < 20000; ++i) {
    if (i) text += ',';
    text += "{\"path\":\"app/f" + std::to_string(i) + "\",\"size\":" + std::to_string(i) + "}";
  }
  text += "]}";
  auto doc = parse(text);
  ASSERT_TRUE(doc);
  const JsonField top[] = {{"entries", JsonFieldType::array, true, false}};
  const JsonField entry[] = {{"path", JsonFieldType::string, true, false},
                             {"size", JsonFieldType::integer, false, false}};
  JsonValue topValues[1];
  ASSERT_TRUE(readObjectFields(doc->root(), top, UnknownKeys::reject, topValues));
  std::uint64_t sum = 0;
  std::size_t n = 0;
  const JsonArrayRange entries = *topValues[0].elements();
  for (const JsonValue e : entries) {
    // Fresh slots for each entry, so a value cannot carry over from the entry before.
    JsonValue v[2];
    ASSERT_TRUE(readObjectFields(e, entry, UnknownKeys::reject, v));
    sum += *v[1].asInteger<std::uint64_t>();
    ++n;
  }
  EXPECT_EQ(n, 20000u);
  // The sizes 0 to 19999 add up to 199,990,000, so a skipped or repeated entry shows even when the
  // count is right.
  EXPECT_EQ(sum, 19999u * 20000u / 2);
}

}  // namespace
}  // namespace hm
