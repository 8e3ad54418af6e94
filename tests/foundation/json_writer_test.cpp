/*
 * Pins the JSON writer's output byte for byte in both layouts, and its refusal of calls that would
 * break the document. Most tests hand writeJsonToString a function that issues the calls and
 * compare the text it returns; the misuse cases drive a writer over a string sink directly. One
 * test feeds the output to the strict reader to show that the two agree.
 */
#include <gtest/gtest.h>

#include <string>

#include "extractor/foundation/json_reader.h"
#include "extractor/foundation/json_writer.h"

namespace hm {
namespace {

// Both layouts run this same sequence, so their texts may differ in whitespace only. Containers
// are closed in the reverse order of opening.
Status writeSample(JsonWriter& w) {
  HM_TRY(w.beginObject());
  HM_TRY(w.member("path", "C:\\Users\\a/b \"q\""));
  // An absent optional is written as null; the key is not left out.
  HM_TRY(w.memberOptional("absent", std::nullopt));
  HM_TRY(w.memberUnsigned("n", 18446744073709551615u));
  HM_TRY(w.memberInteger("neg", -5));
  HM_TRY(w.memberBool("flag", true));
  HM_TRY(w.key("list"));
  HM_TRY(w.beginArray());
  HM_TRY(w.string("a"));
  HM_TRY(w.string("b"));
  HM_TRY(w.endArray());
  // Empty containers stay on one line even in the indented layout.
  HM_TRY(w.key("empty"));
  HM_TRY(w.beginArray());
  HM_TRY(w.endArray());
  HM_TRY(w.key("obj"));
  HM_TRY(w.beginObject());
  HM_TRY(w.endObject());
  return w.endObject();
}

TEST(JsonWriter, CompactAndIndentedLayoutsAreByteExact) {
  auto compact = writeJsonToString(JsonLayout::compact, writeSample);
  ASSERT_TRUE(compact);
  EXPECT_EQ(*compact,
            "{\"path\":\"C:\\\\Users\\\\a/b \\\"q\\\"\",\"absent\":null,\"n\":18446744073709551615,"
            "\"neg\":-5,\"flag\":true,\"list\":[\"a\",\"b\"],\"empty\":[],\"obj\":{}}");

  auto indented = writeJsonToString(JsonLayout::indented, writeSample);
  ASSERT_TRUE(indented);
  EXPECT_EQ(*indented,
            "{\n"
            "  \"path\": \"C:\\\\Users\\\\a/b \\\"q\\\"\",\n"
            "  \"absent\": null,\n"
            "  \"n\": 18446744073709551615,\n"
            "  \"neg\": -5,\n"
            "  \"flag\": true,\n"
            "  \"list\": [\n"
            "    \"a\",\n"
            "    \"b\"\n"
            "  ],\n"
            "  \"empty\": [],\n"
            "  \"obj\": {}\n"
            "}");
}

TEST(JsonWriter, EscapesControlBytesAndKeepsOtherBytes) {
  std::string text = "\b\f\n\r\t";
  // Added as a character because a C string literal would end at the NUL.
  text += '\0';
  text += "\x01\x1F\x7F/\xC3\xA9";
  std::string out;
  appendJsonString(out, text);
  // Five control bytes have short escapes and the others take four lower-case hex digits; 0x7F,
  // the slash and UTF-8 bytes pass unchanged.
  EXPECT_EQ(out, "\"\\b\\f\\n\\r\\t\\u0000\\u0001\\u001f\x7F/\xC3\xA9\"");

  // What the writer produces, the strict reader reads back unchanged.
  auto written = writeJsonToString(JsonLayout::indented, [&](JsonWriter& w) -> Status {
    HM_TRY(w.beginObject());
    HM_TRY(w.member("t", text));
    return w.endObject();
  });
  ASSERT_TRUE(written);
  auto doc = JsonDocument::parse(*written, 1024, Error::UpdateDocumentTooLarge);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc->root().members()->begin()).value.asString(), std::string_view(text));
}

TEST(JsonWriter, LargeDocumentsPassThroughTheBufferAndMisuseIsRefused) {
  auto big = writeJsonToString(JsonLayout::compact, [](JsonWriter& w) -> Status {
    HM_TRY(w.beginArray());
    for (int i = 0; i < 10000; ++i) HM_TRY(w.string("0123456789"));
    return w.endArray();
  });
  ASSERT_TRUE(big);
  // 10,000 * 13 = 130,000, less the comma missing after the last element, plus two brackets:
  // 130,001.
  EXPECT_EQ(big->size(), 2u + 10000u * 13u - 1u);  // quoted text and a comma each

  StringJsonSink sink;
  JsonWriter w(sink);
  ASSERT_TRUE(w.string("root"));
  // A document has one root value, and the first string completed it.
  EXPECT_EQ(w.string("second root"), fail(Error::Unexpected));
  JsonWriter objectWriter(sink);
  ASSERT_TRUE(objectWriter.beginObject());
  EXPECT_EQ(objectWriter.string("x"), fail(Error::Unexpected));  // a value needs a key
  EXPECT_EQ(objectWriter.endArray(), fail(Error::Unexpected));
  EXPECT_EQ(objectWriter.finish(), fail(Error::Unexpected));  // still open
}

}  // namespace
}  // namespace hm
