#pragma once
// The strict JSON reading layer of every document of the system.
//
// `JsonDocument::parse` checks the size cap before looking at any byte, refuses a UTF-8
// byte-order mark, parses exactly one JSON value followed by nothing but white space and
// keeps it as a compact read-only tree. Malformed input is `SyntaxError` (also text after
// the value, invalid UTF-8 in a string, an unpaired surrogate escape, a byte-order mark)
// or `UnexpectedEndOfInput` (the input stops inside the value). Every repeated key is kept,
// so the readers decide what a repetition means.
//
// A document reader then declares the members it knows (`JsonField`) and calls
// `readObjectFields`, which walks the object's members in document order:
//   - a key not declared: `UnknownField`, or skipped with its value (`UnknownKeys::skip`);
//   - a declared key seen before: `DuplicateField`;
//   - a value of the wrong JSON type: `UnexpectedToken` (null only where `nullable`);
// and, at the end of the object, a required key never seen: `MissingField`. A value that
// is not an object is `UnexpectedToken`.
//
// Numbers are kept as their token text. `asInteger` converts that text exactly (never
// through a double): an integral value written with a fraction or exponent ("2.0", "1e3")
// is accepted, a fractional one is `InvalidNumber`, one that does not fit is `Overflow`.
// `isPlainIntegerToken` tells a token written as an integer (no '.', 'e', 'E', not "-0").
//
// Texts are views into the document; they live as long as the document.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "extractor/foundation/error.h"

namespace hm {

enum class JsonType : std::uint8_t { null, boolean, number, string, array, object };

// The parsed tree, owned by a `JsonDocument` (pre-order nodes; an object member is its key
// node followed by its value's subtree).
struct JsonTree {
  struct Node {
    JsonType type = JsonType::null;
    bool isKey = false;
    bool boolean = false;
    std::uint32_t end = 0;         // index just past this node's subtree
    std::uint32_t count = 0;       // elements of an array, members of an object
    std::uint32_t textOffset = 0;  // string, key or number text in `text`
    std::uint32_t textLength = 0;
  };
  std::vector<Node> nodes;
  std::string text;
  std::string_view textOf(const Node& node) const noexcept {
    return std::string_view(text.data() + node.textOffset, node.textLength);
  }
};

class JsonArrayRange;
class JsonMemberRange;

// Exact conversion of a JSON number token's text (also usable for a text holding a number).
// Not a JSON number: `InvalidNumber`. Fractional: `InvalidNumber`. Out of range: `Overflow`.
Result<std::int64_t> parseJsonIntegerText(std::string_view text, std::int64_t min,
                                          std::int64_t max) noexcept;
Result<std::uint64_t> parseJsonUnsignedText(std::string_view text, std::uint64_t max) noexcept;

// True when `text` is a JSON number written as an integer: optional '-', digits, no '.',
// 'e' or 'E', and not "-0".
bool isPlainIntegerToken(std::string_view text) noexcept;

// One value of a document, or "absent" (a member that was not in the object). A small
// handle; copy freely while the document lives.
class JsonValue {
 public:
  JsonValue() noexcept = default;

  bool present() const noexcept { return doc_ != nullptr; }
  // The type; call only when present.
  JsonType type() const noexcept;
  bool isNull() const noexcept { return present() && type() == JsonType::null; }

  // Typed access; a value of another type (or absent) is `UnexpectedToken`.
  Result<std::string_view> asString() const noexcept;
  Result<bool> asBool() const noexcept;
  // Absent or null gives nullopt; another non-string type is `UnexpectedToken`.
  Result<std::optional<std::string_view>> asOptionalString() const noexcept;

  // The number token's own text ("12", "-0", "1.5e3"); `UnexpectedToken` for other types.
  Result<std::string_view> numberText() const noexcept;

  // Integers of any standard integer type, converted exactly from the token's text.
  // Not a number: `UnexpectedToken`; fractional: `InvalidNumber`; out of range: `Overflow`.
  template <std::integral T>
  Result<T> asInteger() const noexcept {
    HM_TRY_ASSIGN(auto text, numberText());
    if constexpr (std::is_signed_v<T>) {
      HM_TRY_ASSIGN(auto v, parseJsonIntegerText(text, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
      return static_cast<T>(v);
    } else {
      HM_TRY_ASSIGN(auto v, parseJsonUnsignedText(text, std::numeric_limits<T>::max()));
      return static_cast<T>(v);
    }
  }

  bool isArray() const noexcept { return present() && type() == JsonType::array; }
  bool isObject() const noexcept { return present() && type() == JsonType::object; }

  // Arrays: the number of elements and a range over them; `UnexpectedToken` otherwise.
  // Keep the result in a variable before looping: `for (v : *x.elements())` would iterate
  // a destroyed temporary (this compiler does not extend its lifetime).
  Result<std::size_t> arraySize() const noexcept;
  Result<JsonArrayRange> elements() const noexcept;
  // Objects: a range over (key, value) members in document order, repeats included;
  // `UnexpectedToken` otherwise.
  Result<JsonMemberRange> members() const noexcept;

 private:
  friend class JsonDocument;
  friend class JsonArrayRange;
  friend class JsonMemberRange;
  JsonValue(const JsonTree* doc, std::uint32_t index) noexcept : doc_(doc), index_(index) {}
  const JsonTree* doc_ = nullptr;
  std::uint32_t index_ = 0;
};

struct JsonMember {
  std::string_view key;
  JsonValue value;
};

class JsonArrayRange {
 public:
  class iterator {
   public:
    using value_type = JsonValue;
    using difference_type = std::ptrdiff_t;
    iterator() noexcept = default;
    JsonValue operator*() const noexcept { return JsonValue(doc_, index_); }
    iterator& operator++() noexcept;
    iterator operator++(int) noexcept { auto copy = *this; ++*this; return copy; }
    friend bool operator==(const iterator& a, const iterator& b) noexcept {
      return a.index_ == b.index_;
    }
   private:
    friend class JsonArrayRange;
    iterator(const JsonTree* doc, std::uint32_t index) noexcept : doc_(doc), index_(index) {}
    const JsonTree* doc_ = nullptr;
    std::uint32_t index_ = 0;
  };
  iterator begin() const noexcept { return iterator(doc_, first_); }
  iterator end() const noexcept { return iterator(doc_, end_); }

 private:
  friend class JsonValue;
  JsonArrayRange(const JsonTree* doc, std::uint32_t first, std::uint32_t end) noexcept
      : doc_(doc), first_(first), end_(end) {}
  const JsonTree* doc_;
  std::uint32_t first_;
  std::uint32_t end_;
};

class JsonMemberRange {
 public:
  class iterator {
   public:
    using value_type = JsonMember;
    using difference_type = std::ptrdiff_t;
    iterator() noexcept = default;
    JsonMember operator*() const noexcept;
    iterator& operator++() noexcept;
    iterator operator++(int) noexcept { auto copy = *this; ++*this; return copy; }
    friend bool operator==(const iterator& a, const iterator& b) noexcept {
      return a.index_ == b.index_;
    }
   private:
    friend class JsonMemberRange;
    iterator(const JsonTree* doc, std::uint32_t index) noexcept : doc_(doc), index_(index) {}
    const JsonTree* doc_ = nullptr;
    std::uint32_t index_ = 0;  // the key's node
  };
  iterator begin() const noexcept { return iterator(doc_, first_); }
  iterator end() const noexcept { return iterator(doc_, end_); }

 private:
  friend class JsonValue;
  JsonMemberRange(const JsonTree* doc, std::uint32_t first, std::uint32_t end) noexcept
      : doc_(doc), first_(first), end_(end) {}
  const JsonTree* doc_;
  std::uint32_t first_;
  std::uint32_t end_;
};

class JsonDocument {
 public:
  // Parses `bytes`. More than `maxBytes` bytes fails with `tooLarge` before any parsing.
  // `OutOfMemory` when the tree cannot be stored.
  static Result<JsonDocument> parse(std::string_view bytes, std::size_t maxBytes,
                                    Error tooLarge);

  // The document's value. Handles stay valid when the document is moved.
  JsonValue root() const noexcept;

 private:
  explicit JsonDocument(std::unique_ptr<JsonTree> tree) noexcept : tree_(std::move(tree)) {}
  std::unique_ptr<JsonTree> tree_;
};

// One member a reader knows.
enum class JsonFieldType : std::uint8_t { string, integer, boolean, array, object, any };

struct JsonField {
  std::string_view name;
  JsonFieldType type = JsonFieldType::string;
  bool required = false;
  bool nullable = false;  // null accepted (as if the value were absent for optional reads)
};

enum class UnknownKeys : std::uint8_t { reject, skip };

// Matches `object`'s members against `fields` (at most 64) as described at the top and
// fills `values[i]` with the value of `fields[i]` (absent when the key was not given).
// `values` must have the size of `fields`.
Status readObjectFields(JsonValue object, std::span<const JsonField> fields,
                        UnknownKeys unknownKeys, std::span<JsonValue> values) noexcept;

// Called for each declared member as soon as it has passed the checks above, in document
// order, with the member's index in `fields`. An error it returns ends the walk there, so a
// reader can judge a nested value (a sub-object with rules of its own) before the members
// after it are looked at.
using JsonFieldAccepted = Status (*)(void* context, std::size_t index, JsonValue value) noexcept;

// `readObjectFields` with `accepted` (may be null) called for each accepted member.
Status readObjectFields(JsonValue object, std::span<const JsonField> fields,
                        UnknownKeys unknownKeys, std::span<JsonValue> values,
                        JsonFieldAccepted accepted, void* context) noexcept;

}  // namespace hm
