#pragma once
// Writes JSON documents byte-exactly in the two layouts the system's documents use:
//   compact:  no space, indentation or line break anywhere ({"a":1,"b":[1,2]});
//   indented: "{" LF, each member on its own line indented by two spaces per level as
//             "key": value, "," ending every line but the last, LF and the closing
//             bracket at the parent's indentation; an empty array or object is "[]" / "{}".
// Neither layout ends with a line break. Members come in the order the caller writes them.
// Strings are escaped as JSON requires: quotation mark, backslash and every byte below
// 0x20 (\b \f \n \r \t, others as \u00XX with lowercase hex); '/' and bytes of 0x7F and
// above are written as they are (a text that is not valid UTF-8 is written unchanged).
// Numbers are plain decimal integers. An absent optional value is written as null.
// Output goes through a 16 KiB buffer to a `JsonSink`; `finish` writes what is left.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extractor/foundation/error.h"

namespace hm {

class JsonSink {
 public:
  virtual ~JsonSink() = default;
  virtual Status write(std::string_view bytes) = 0;
};

// Collects the document in a string.
class StringJsonSink final : public JsonSink {
 public:
  Status write(std::string_view bytes) override;
  std::string& text() noexcept { return text_; }

 private:
  std::string text_;
};

enum class JsonLayout : std::uint8_t { compact, indented };

// Appends `text` as a quoted, escaped JSON string.
void appendJsonString(std::string& out, std::string_view text);

class JsonWriter {
 public:
  explicit JsonWriter(JsonSink& sink, JsonLayout layout = JsonLayout::compact);
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  Status beginObject();
  Status endObject();
  Status beginArray();
  Status endArray();

  // The key of the next member (inside an object only).
  Status key(std::string_view name);

  Status string(std::string_view text);
  Status optionalString(const std::optional<std::string_view>& text);  // null when absent
  Status integer(std::int64_t value);
  Status unsignedInteger(std::uint64_t value);
  Status boolean(bool value);
  Status null();

  // key + value in one call.
  Status member(std::string_view name, std::string_view text) {
    HM_TRY(key(name));
    return string(text);
  }
  Status memberOptional(std::string_view name, const std::optional<std::string_view>& text) {
    HM_TRY(key(name));
    return optionalString(text);
  }
  Status memberInteger(std::string_view name, std::int64_t value) {
    HM_TRY(key(name));
    return integer(value);
  }
  Status memberUnsigned(std::string_view name, std::uint64_t value) {
    HM_TRY(key(name));
    return unsignedInteger(value);
  }
  Status memberBool(std::string_view name, bool value) {
    HM_TRY(key(name));
    return boolean(value);
  }

  // Writes the buffered bytes to the sink. The document must be complete (every object
  // and array closed), else `Unexpected`.
  Status finish();

 private:
  struct Level {
    bool isObject;
    bool empty;
    bool afterKey;
  };
  Status beforeValue();
  Status raw(std::string_view text);
  Status flushBuffer();
  void newline(std::size_t depth);

  JsonSink& sink_;
  JsonLayout layout_;
  std::string buffer_;
  std::vector<Level> levels_;
  bool rootWritten_ = false;
};

// A whole document into a string (for small documents and tests).
template <class Build>
Result<std::string> writeJsonToString(JsonLayout layout, Build&& build) {
  StringJsonSink sink;
  JsonWriter writer(sink, layout);
  HM_TRY(build(writer));
  HM_TRY(writer.finish());
  return std::move(sink.text());
}

}  // namespace hm
