/*
 * Turns a sequence of calls into JSON text, using a stack of open containers as a small state
 * machine that refuses calls out of order with `Unexpected`. A value first passes through
 * `beforeValue`, which checks that one is allowed here and writes the array separator; inside an
 * object, `key` has already written it. Text gathers in `buffer_` and moves to the sink as values
 * and closing brackets push it over a threshold. The tail stays in the buffer until `finish` is
 * called.
 */
#include "extractor/foundation/json_writer.h"

#include <charconv>
#include <new>

namespace hm {
namespace {

// A flush threshold, not a cap: the size is checked after appending, so one long string reaches
// the sink whole in a larger write.
constexpr std::size_t kBufferBytes = 16384;

}  // namespace

Status StringJsonSink::write(std::string_view bytes) {
  try {
    text_.append(bytes);
    return {};
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

// Copies unescaped stretches in one piece and stops only at bytes that need escaping. For a"b the
// loop stops at i = 1, appends a, sets `runStart` to 2 and writes \"; the final append adds b.
void appendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t runStart = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because where char is signed, bytes from 0x80 up would be negative and fall into
    // the escape branch.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(runStart, i - runStart));
    runStart = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(escape, 6);
      }
    }
  }
  out.append(text.substr(runStart));
  out += '"';
}

JsonWriter::JsonWriter(JsonSink& sink, JsonLayout layout) : sink_(sink), layout_(layout) {}

Status JsonWriter::flushBuffer() {
  if (buffer_.empty()) return {};
  // Cleared only after the sink has succeeded, so a failed write leaves the bytes in the buffer.
  HM_TRY(sink_.write(buffer_));
  buffer_.clear();
  return {};
}

Status JsonWriter::raw(std::string_view text) {
  try {
    buffer_.append(text);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  if (buffer_.size() >= kBufferBytes) return flushBuffer();
  return {};
}

void JsonWriter::newline(std::size_t depth) {
  buffer_ += '\n';
  buffer_.append(depth * 2, ' ');
}

// Everything that has to come before a value at the current place: the separator from
// the previous element and, in the indented layout, the element's own line.
Status JsonWriter::beforeValue() {
  if (levels_.empty()) {
    if (rootWritten_) return fail(Error::Unexpected);
    rootWritten_ = true;
    return {};
  }
  Level& level = levels_.back();
  if (level.isObject) {
    // A member's value needs a preceding `key`; clearing the flag lets the next key or the closing
    // bracket follow.
    if (!level.afterKey) return fail(Error::Unexpected);
    level.afterKey = false;
    return {};
  }
  try {
    if (!level.empty) buffer_ += ',';
    // The depth counts this array itself, so elements of a root array are indented by two spaces.
    if (layout_ == JsonLayout::indented) newline(levels_.size());
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  level.empty = false;
  return {};
}

Status JsonWriter::key(std::string_view name) {
  if (levels_.empty() || !levels_.back().isObject || levels_.back().afterKey) {
    return fail(Error::Unexpected);
  }
  Level& level = levels_.back();
  try {
    if (!level.empty) buffer_ += ',';
    if (layout_ == JsonLayout::indented) newline(levels_.size());
    appendJsonString(buffer_, name);
    buffer_ += layout_ == JsonLayout::indented ? ": " : ":";
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  level.empty = false;
  level.afterKey = true;
  return {};
}

Status JsonWriter::beginObject() {
  // Must run before the push, so that the separator and indentation are judged by the parent
  // level.
  HM_TRY(beforeValue());
  try {
    levels_.push_back(Level{true, true, false});
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  return raw("{");
}

Status JsonWriter::beginArray() {
  HM_TRY(beforeValue());
  try {
    levels_.push_back(Level{false, true, false});
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  return raw("[");
}

Status JsonWriter::endObject() {
  if (levels_.empty() || !levels_.back().isObject || levels_.back().afterKey) {
    return fail(Error::Unexpected);
  }
  const bool empty = levels_.back().empty;
  // Popped before `newline`, so the bracket lands at the parent's depth.
  levels_.pop_back();
  try {
    if (!empty && layout_ == JsonLayout::indented) newline(levels_.size());
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  return raw("}");
}

Status JsonWriter::endArray() {
  if (levels_.empty() || levels_.back().isObject) return fail(Error::Unexpected);
  const bool empty = levels_.back().empty;
  levels_.pop_back();
  try {
    if (!empty && layout_ == JsonLayout::indented) newline(levels_.size());
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  return raw("]");
}

Status JsonWriter::string(std::string_view text) {
  HM_TRY(beforeValue());
  try {
    appendJsonString(buffer_, text);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  // The text bypassed `raw`, so the threshold is checked here.
  return buffer_.size() >= kBufferBytes ? flushBuffer() : Status{};
}

Status JsonWriter::optionalString(const std::optional<std::string_view>& text) {
  return text ? string(*text) : null();
}

Status JsonWriter::integer(std::int64_t value) {
  HM_TRY(beforeValue());
  // Both 64-bit extremes need 20 characters, so the conversion cannot run out of room.
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  return raw(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

Status JsonWriter::unsignedInteger(std::uint64_t value) {
  HM_TRY(beforeValue());
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  return raw(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

Status JsonWriter::boolean(bool value) {
  HM_TRY(beforeValue());
  return raw(value ? "true" : "false");
}

Status JsonWriter::null() {
  HM_TRY(beforeValue());
  return raw("null");
}

Status JsonWriter::finish() {
  if (!levels_.empty() || !rootWritten_) return fail(Error::Unexpected);
  return flushBuffer();
}

}  // namespace hm
