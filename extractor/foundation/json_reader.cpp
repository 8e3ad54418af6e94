#include "extractor/foundation/json_reader.h"

#include <algorithm>
#include <charconv>
#include <new>

#include <nlohmann/json.hpp>

#include "extractor/foundation/input_byte_rules.h"

namespace hm {
namespace {

// The builder stops adding nodes before an index could reach this value, so no real node has it.
constexpr std::uint32_t kNoIndex = 0xFFFFFFFFu;

// Builds the tree from nlohmann's SAX events. The tree keeps every key in document order
// (repeats included) and every number as the text of its token.
struct TreeBuilder {
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  JsonTree& tree;
  std::size_t inputSize;
  // Containers not yet closed, innermost last. They are held as indices because the node vector
  // moves its elements when it grows.
  std::vector<std::uint32_t> open;
  Error error = Error::SyntaxError;
  bool failed = false;

  // Keeps the first error only and returns false, which tells nlohmann to stop parsing; callers
  // return the result directly.
  bool stop(Error e) {
    if (!failed) {
      failed = true;
      error = e;
    }
    return false;
  }

  bool addText(std::string_view text, JsonTree::Node& node) {
    // Offsets and lengths are stored in 32 bits, so the total is checked before the casts below
    // could cut it off.
    if (tree.text.size() + text.size() > 0xFFFFFFFFu) return stop(Error::OutOfMemory);
    node.textOffset = static_cast<std::uint32_t>(tree.text.size());
    node.textLength = static_cast<std::uint32_t>(text.size());
    tree.text.append(text);
    return true;
  }

  // A new value node; counts it as an element when it sits directly in an array.
  JsonTree::Node* beginValue(JsonType type) {
    if (tree.nodes.size() >= kNoIndex - 1) {
      stop(Error::OutOfMemory);
      return nullptr;
    }
    // The parent is updated before the new node is added, because adding may move the vector's
    // storage and invalidate the reference. Object members are counted in key() instead.
    if (!open.empty()) {
      JsonTree::Node& parent = tree.nodes[open.back()];
      if (parent.type == JsonType::array) ++parent.count;
    }
    JsonTree::Node& node = tree.nodes.emplace_back();
    node.type = type;
    // Final for a scalar, whose subtree is itself alone; endContainer raises it for an array or
    // object. The returned pointer holds only until the next node is added.
    node.end = static_cast<std::uint32_t>(tree.nodes.size());
    return &node;
  }

  bool scalar(JsonType type, std::string_view text = {}, bool boolean = false) {
    JsonTree::Node* node = beginValue(type);
    if (node == nullptr) return false;
    node->boolean = boolean;
    return text.empty() ? true : addText(text, *node);
  }

  bool number(std::string_view text) { return scalar(JsonType::number, text); }

  bool null() { return scalar(JsonType::null); }
  bool boolean(bool value) { return scalar(JsonType::boolean, {}, value); }
  bool number_integer(number_integer_t value) {
    // nlohmann reports "-0" as the signed integer 0 (plain "0" is unsigned): keep the
    // token's own spelling so that readers can tell the two apart.
    if (value == 0) return number("-0");
    // The longest 64-bit values take 20 characters, sign included, so to_chars cannot run out of
    // room here.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return number(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }
  bool number_unsigned(number_unsigned_t value) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return number(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }
  // Fractions, exponents and integers too large for 64 bits arrive here with their text.
  bool number_float(number_float_t, const string_t& text) { return number(text); }
  bool string(string_t& value) {
    JsonTree::Node* node = beginValue(JsonType::string);
    return node != nullptr && addText(value, *node);
  }
  // Required by the SAX interface; JSON text has no binary values.
  bool binary(binary_t&) { return stop(Error::SyntaxError); }

  bool startContainer(JsonType type) {
    JsonTree::Node* node = beginValue(type);
    if (node == nullptr) return false;
    open.push_back(static_cast<std::uint32_t>(tree.nodes.size() - 1));
    return true;
  }
  bool endContainer() {
    // For {"a":[1,2]} the object is node 0, the key 1, the array 2 and the numbers 3 and 4, so
    // array and object both end at 5.
    tree.nodes[open.back()].end = static_cast<std::uint32_t>(tree.nodes.size());
    open.pop_back();
    return true;
  }
  bool start_object(std::size_t) { return startContainer(JsonType::object); }
  bool end_object() { return endContainer(); }
  bool start_array(std::size_t) { return startContainer(JsonType::array); }
  bool end_array() { return endContainer(); }

  // Adds the key as a node of its own. Its value's node comes directly after it, which member
  // iteration relies on. Repeated names are kept here and left for the readers to judge.
  bool key(string_t& name) {
    JsonTree::Node& parent = tree.nodes[open.back()];
    ++parent.count;
    if (tree.nodes.size() >= kNoIndex - 1) return stop(Error::OutOfMemory);
    JsonTree::Node& node = tree.nodes.emplace_back();
    node.type = JsonType::string;
    node.isKey = true;
    node.end = static_cast<std::uint32_t>(tree.nodes.size());
    return addText(name, node);
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& ex) {
    // Once the document's one value is complete, whatever follows is text after the
    // value, also when it stops halfway through a token ("{} t").
    if (!tree.nodes.empty() && open.empty()) return stop(Error::SyntaxError);
    // Running out of input, inside a token or between tokens, is a truncated document;
    // everything else is malformed.
    // A number too large even for a double: nlohmann refuses it while parsing.
    if (ex.id == 406) return stop(Error::Overflow);
    // The end of input is recognised by a position past the last byte or by the wording of
    // nlohmann's message, so a change in that wording would affect which error is reported.
    const std::string_view message = ex.what();
    const bool atEnd = position > inputSize ||
                       message.find("unexpected end of input") != std::string_view::npos;
    return stop(atEnd ? Error::UnexpectedEndOfInput : Error::SyntaxError);
  }
};

// The exact value of a JSON number token as sign and magnitude.
struct ExactInteger {
  bool negative = false;
  std::uint64_t magnitude = 0;
};

// A JSON number token taken apart: sign, integer and fraction digits, exponent.
struct NumberParts {
  bool negative = false;
  std::string_view intDigits;
  std::string_view fracDigits;
  std::int64_t exponent = 0;
};

// The integer digits at `at` (a lone "0", or digits not starting with one), moving past them.
Result<std::string_view> takeIntegerDigits(std::string_view text, std::size_t& at) noexcept {
  const std::size_t intStart = at;
  if (at >= text.size() || !isAsciiDigit(text[at])) return fail(Error::InvalidNumber);
  if (text[at] == '0') {
    ++at;
  } else {
    while (at < text.size() && isAsciiDigit(text[at])) ++at;
  }
  return text.substr(intStart, at - intStart);
}

// The fraction digits after a '.' at `at` (none when no '.' stands there), moving past them.
Result<std::string_view> takeFractionDigits(std::string_view text, std::size_t& at) noexcept {
  if (at >= text.size() || text[at] != '.') return std::string_view();
  const std::size_t fracStart = ++at;
  while (at < text.size() && isAsciiDigit(text[at])) ++at;
  if (at == fracStart) return fail(Error::InvalidNumber);
  return text.substr(fracStart, at - fracStart);
}

// The exponent after an 'e' or 'E' at `at` (0 when none stands there), moving past it.
Result<std::int64_t> takeExponent(std::string_view text, std::size_t& at) noexcept {
  if (at >= text.size() || (text[at] != 'e' && text[at] != 'E')) return std::int64_t{0};
  ++at;
  bool negativeExponent = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    negativeExponent = text[at] == '-';
    ++at;
  }
  const std::size_t expStart = at;
  std::int64_t exponent = 0;
  while (at < text.size() && isAsciiDigit(text[at])) {
    // Saturates far beyond any digit count a document can hold.
    if (exponent < 1'000'000'000'000) exponent = exponent * 10 + (text[at] - '0');
    ++at;
  }
  if (at == expStart) return fail(Error::InvalidNumber);
  return negativeExponent ? -exponent : exponent;
}

// Takes a whole number token apart; InvalidNumber when it is not one.
Result<NumberParts> splitNumber(std::string_view text) noexcept {
  std::size_t at = 0;
  NumberParts parts;
  if (at < text.size() && text[at] == '-') {
    parts.negative = true;
    ++at;
  }
  HM_TRY_ASSIGN(parts.intDigits, takeIntegerDigits(text, at));
  HM_TRY_ASSIGN(parts.fracDigits, takeFractionDigits(text, at));
  HM_TRY_ASSIGN(parts.exponent, takeExponent(text, at));
  if (at != text.size()) return fail(Error::InvalidNumber);
  return parts;
}

// The whole number the parts spell exactly: InvalidNumber when a fraction remains,
// Overflow beyond 64 bits.
Result<std::uint64_t> exactMagnitude(const NumberParts& parts) noexcept {
  const std::string_view intDigits = parts.intDigits;
  const std::string_view fracDigits = parts.fracDigits;
  // Significant digits: the integer and fraction digits without leading zeros, then
  // without trailing zeros (each one moving the exponent up).
  std::size_t totalDigits = intDigits.size() + fracDigits.size();
  auto digitAt = [&](std::size_t i) { return i < intDigits.size() ? intDigits[i] : fracDigits[i - intDigits.size()]; };
  std::size_t first = 0;
  while (first < totalDigits && digitAt(first) == '0') ++first;
  if (first == totalDigits) return std::uint64_t{0};  // zero, whatever the sign and exponent
  std::size_t last = totalDigits;
  std::int64_t shift = parts.exponent - static_cast<std::int64_t>(fracDigits.size());
  while (digitAt(last - 1) == '0') {
    --last;
    ++shift;
  }
  if (shift < 0) return fail(Error::InvalidNumber);
  const std::int64_t length = static_cast<std::int64_t>(last - first) + shift;
  if (length > 20) return fail(Error::Overflow);
  std::uint64_t value = 0;
  for (std::size_t i = first; i < last; ++i) {
    const auto d = static_cast<std::uint64_t>(digitAt(i) - '0');
    if (value > (UINT64_MAX - d) / 10) return fail(Error::Overflow);
    value = value * 10 + d;
  }
  for (std::int64_t i = 0; i < shift; ++i) {
    if (value > UINT64_MAX / 10) return fail(Error::Overflow);
    value *= 10;
  }
  return value;
}

Result<ExactInteger> exactInteger(std::string_view text) noexcept {
  HM_TRY_ASSIGN(auto parts, splitNumber(text));
  HM_TRY_ASSIGN(auto magnitude, exactMagnitude(parts));
  return ExactInteger{parts.negative, magnitude};
}

}  // namespace

Result<std::int64_t> parseJsonIntegerText(std::string_view text, std::int64_t min,
                                          std::int64_t max) noexcept {
  HM_TRY_ASSIGN(auto exact, exactInteger(text));
  std::int64_t value;
  if (exact.negative && exact.magnitude != 0) {
    if (exact.magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return fail(Error::Overflow);
    value = static_cast<std::int64_t>(0 - exact.magnitude);
  } else {
    if (exact.magnitude > static_cast<std::uint64_t>(INT64_MAX)) return fail(Error::Overflow);
    value = static_cast<std::int64_t>(exact.magnitude);
  }
  if (value < min || value > max) return fail(Error::Overflow);
  return value;
}

Result<std::uint64_t> parseJsonUnsignedText(std::string_view text, std::uint64_t max) noexcept {
  HM_TRY_ASSIGN(auto exact, exactInteger(text));
  if (exact.negative && exact.magnitude != 0) return fail(Error::Overflow);
  if (exact.magnitude > max) return fail(Error::Overflow);
  return exact.magnitude;
}

bool isPlainIntegerToken(std::string_view text) noexcept {
  if (text == "-0") return false;
  std::size_t at = text.starts_with('-') ? 1 : 0;
  if (at == text.size()) return false;
  if (text[at] == '0' && text.size() > at + 1) return false;
  for (; at < text.size(); ++at) {
    if (!isAsciiDigit(text[at])) return false;
  }
  return true;
}

Result<JsonDocument> JsonDocument::parse(std::string_view bytes, std::size_t maxBytes,
                                         Error tooLarge) {
  // Checked before anything is allocated or scanned, with the error the caller chose for its kind
  // of document.
  if (bytes.size() > maxBytes) return fail(tooLarge);
  // nlohmann would skip a byte-order mark silently; documents of this system never carry one.
  if (bytes.starts_with("\xEF\xBB\xBF")) return fail(Error::SyntaxError);
  // nlohmann takes a NUL byte for the end of the input and would ignore what follows it;
  // no valid document holds one outside a string escape.
  if (bytes.find('\0') != std::string_view::npos) return fail(Error::SyntaxError);
  try {
    auto tree = std::make_unique<JsonTree>();
    // A rough guess that avoids most regrowth for small documents without committing
    // memory in proportion to a large cap.
    tree->nodes.reserve(std::min<std::size_t>(bytes.size() / 16 + 4, std::size_t{1} << 16));
    tree->text.reserve(std::min<std::size_t>(bytes.size() / 2 + 16, std::size_t{1} << 20));
    // The builder writes through a reference to the tree. The tree is on the heap, so handing its
    // pointer to the document later does not move it.
    TreeBuilder builder{*tree, bytes.size(), {}, Error::SyntaxError, false};
    // The last two arguments make nlohmann refuse text after the value and refuse comments.
    const bool ok = nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &builder,
                                              nlohmann::json::input_format_t::json, true, false);
    // The builder's own error is preferred because it is more precise than the parser's plain
    // false.
    if (!ok || builder.failed) return fail(builder.failed ? builder.error : Error::SyntaxError);
    if (tree->nodes.empty()) return fail(Error::UnexpectedEndOfInput);
    return JsonDocument(std::move(tree));
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  } catch (const std::length_error&) {
    return fail(Error::OutOfMemory);
  }
}

// The first node added is the document's single top-level value, so the root has index 0.
JsonValue JsonDocument::root() const noexcept { return JsonValue(tree_.get(), 0); }

// Reads the node without a presence test, so it may be called only on a present value; the
// accessors below test that first.
JsonType JsonValue::type() const noexcept { return doc_->nodes[index_].type; }

Result<std::string_view> JsonValue::asString() const noexcept {
  if (!present() || type() != JsonType::string) return fail(Error::UnexpectedToken);
  return doc_->textOf(doc_->nodes[index_]);
}

Result<bool> JsonValue::asBool() const noexcept {
  if (!present() || type() != JsonType::boolean) return fail(Error::UnexpectedToken);
  return doc_->nodes[index_].boolean;
}

Result<std::optional<std::string_view>> JsonValue::asOptionalString() const noexcept {
  // An absent value and an explicit null both give an empty optional; any other type except string
  // is an error.
  if (!present() || type() == JsonType::null) return std::optional<std::string_view>{};
  if (type() != JsonType::string) return fail(Error::UnexpectedToken);
  return std::optional<std::string_view>(doc_->textOf(doc_->nodes[index_]));
}

Result<std::string_view> JsonValue::numberText() const noexcept {
  if (!present() || type() != JsonType::number) return fail(Error::UnexpectedToken);
  return doc_->textOf(doc_->nodes[index_]);
}

Result<std::size_t> JsonValue::arraySize() const noexcept {
  if (!present() || type() != JsonType::array) return fail(Error::UnexpectedToken);
  return doc_->nodes[index_].count;
}

Result<JsonArrayRange> JsonValue::elements() const noexcept {
  if (!isArray()) return fail(Error::UnexpectedToken);
  // The first child directly follows its container. In an empty container index_ + 1 equals `end`,
  // so the range is empty.
  return JsonArrayRange(doc_, index_ + 1, doc_->nodes[index_].end);
}

Result<JsonMemberRange> JsonValue::members() const noexcept {
  if (!isObject()) return fail(Error::UnexpectedToken);
  return JsonMemberRange(doc_, index_ + 1, doc_->nodes[index_].end);
}

JsonArrayRange::iterator& JsonArrayRange::iterator::operator++() noexcept {
  // Jumps past everything nested in the current element, so only direct elements are visited.
  index_ = doc_->nodes[index_].end;
  return *this;
}

JsonMember JsonMemberRange::iterator::operator*() const noexcept {
  return JsonMember{doc_->textOf(doc_->nodes[index_]), JsonValue(doc_, index_ + 1)};
}

JsonMemberRange::iterator& JsonMemberRange::iterator::operator++() noexcept {
  index_ = doc_->nodes[index_ + 1].end;  // past the value's subtree
  return *this;
}

namespace {

bool typeMatches(const JsonField& field, JsonType type) noexcept {
  // Null is decided before the field's type: only a nullable field or one of type `any` takes it.
  if (type == JsonType::null) return field.nullable || field.type == JsonFieldType::any;
  switch (field.type) {
    case JsonFieldType::string:
      return type == JsonType::string;
    case JsonFieldType::integer:
      // Matches every number token, "1.5" included; whether it is whole and in range is left to
      // the conversion functions.
      return type == JsonType::number;
    case JsonFieldType::boolean:
      return type == JsonType::boolean;
    case JsonFieldType::array:
      return type == JsonType::array;
    case JsonFieldType::object:
      return type == JsonType::object;
    case JsonFieldType::any:
      return true;
  }
  return false;
}

}  // namespace

Status readObjectFields(JsonValue object, std::span<const JsonField> fields,
                        UnknownKeys unknownKeys, std::span<JsonValue> values) noexcept {
  return readObjectFields(object, fields, unknownKeys, values, nullptr, nullptr);
}

Status readObjectFields(JsonValue object, std::span<const JsonField> fields,
                        UnknownKeys unknownKeys, std::span<JsonValue> values,
                        JsonFieldAccepted accepted, void* context) noexcept {
  // Each field has one bit in the 64-bit `seen` mask, and values[i] receives the member for
  // fields[i], so the sizes must agree.
  if (fields.size() > 64 || values.size() != fields.size()) return fail(Error::Unexpected);
  auto members = object.members();
  if (!members) return fail(Error::UnexpectedToken);
  const JsonMemberRange range = *members;
  // Clears what an earlier call left behind, so a field missing from the object keeps a default
  // value. After an error the array may be partly filled.
  for (auto& value : values) value = JsonValue{};
  std::uint64_t seen = 0;
  for (const JsonMember member : range) {
    std::size_t index = 0;
    while (index < fields.size() && fields[index].name != member.key) ++index;
    // Unknown keys are either refused or skipped; a skipped one may repeat, because duplicates are
    // tracked only for listed fields.
    if (index == fields.size()) {
      if (unknownKeys == UnknownKeys::reject) return fail(Error::UnknownField);
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << index;
    if ((seen & bit) != 0) return fail(Error::DuplicateField);
    seen |= bit;
    if (!typeMatches(fields[index], member.value.type())) return fail(Error::UnexpectedToken);
    values[index] = member.value;
    // Called in document order as each member passes its checks. Missing fields are found only
    // after the loop, so the callback may have run for an object that is refused in the end.
    if (accepted != nullptr) HM_TRY(accepted(context, index, member.value));
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // A required field that is present as an accepted null counts as seen; only its absence is an
    // error here.
    if (fields[i].required && (seen & (std::uint64_t{1} << i)) == 0) {
      return fail(Error::MissingField);
    }
  }
  return {};
}

}  // namespace hm
