// The strict reader of ".recipe.json" documents. A recipe can hold a hundred thousand
// entries, so the document is read in one pass straight into the recipe's arena, with
// no intermediate tree.
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "extractor/archive/recipe.h"
#include "extractor/foundation/input_byte_rules.h"

namespace hm {

namespace {

// Reduces a token to its status, for callers that only need to get past it.
Status discard(const Result<std::string_view>& token) {
  if (!token) return fail(token.error());
  return {};
}

// A recursive-descent reader with a single cursor, pos_. Token methods start with pos_ on the
// token's first character and leave it just behind the last one; white space is skipped by peek,
// not by them. Text from stringToken is short-lived because scratch_ is reused, so texts that are
// kept go through textValue into the arena. After an error the output may be partly filled.
class RecipeReader {
 public:
  RecipeReader(std::string_view text, ParsedRecipe& out) noexcept : text_(text), out_(out) {}

  Status read() {
    HM_TRY(readRecipe());
    skipSpace();
    // Only white space may follow the top-level object; a second value after it is a SyntaxError.
    if (pos_ != text_.size()) return fail(Error::SyntaxError);
    return {};
  }

 private:
  // --- lexical layer ---
  void skipSpace() noexcept {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // Skips white space but leaves the returned character unread, so the caller either advances pos_
  // itself or calls a token method that starts there.
  Result<char> peek() noexcept {
    skipSpace();
    if (pos_ == text_.size()) return fail(Error::UnexpectedEndOfInput);
    return text_[pos_];
  }

  Status expect(char c) {
    HM_TRY_ASSIGN(auto next, peek());
    if (next != c) return fail(Error::SyntaxError);
    ++pos_;
    return {};
  }

  // Decodes the string starting at the current '"' into `scratch_` (or returns a view
  // of the document when it holds no escapes).
  Result<std::string_view> stringToken() {
    // The caller has already seen the quote through peek. When the result points into scratch_,
    // the next stringToken call overwrites it.
    ++pos_;  // the opening quote
    std::size_t start = pos_;
    bool escaped = false;
    scratch_.clear();
    while (true) {
      if (pos_ == text_.size()) return fail(Error::UnexpectedEndOfInput);
      auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') break;
      // JSON allows control characters in a string only as escapes, so a raw line break or tab is
      // refused.
      if (c < 0x20) return fail(Error::SyntaxError);
      if (c == '\\') {
        if (!escaped) {
          // The first escape ends the use of a plain view: what was read so far moves to scratch_,
          // and everything after it is appended there. In ab\ncd, "ab" is copied here, escape()
          // adds the line break, and "c" and "d" follow one by one.
          scratch_.assign(text_.substr(start, pos_ - start));
          escaped = true;
        }
        HM_TRY(escape());
        // escape() has already moved pos_ behind the whole escape.
        continue;
      }
      std::size_t length = utf8Length(pos_);
      if (length == 0) return fail(Error::SyntaxError);
      if (escaped) scratch_.append(text_.substr(pos_, length));
      pos_ += length;
    }
    std::string_view value = escaped ? std::string_view(scratch_) : text_.substr(start, pos_ - start);
    ++pos_;  // the closing quote
    return value;
  }

  // Length of the well-formed UTF-8 sequence at `at`, or 0.
  std::size_t utf8Length(std::size_t at) const noexcept {
    auto byte = [&](std::size_t i) -> unsigned {
      // Bytes past the end read as 0, which is no continuation byte, so a sequence cut off by the
      // end of the document yields 0 without separate bounds checks.
      return at + i < text_.size() ? static_cast<unsigned char>(text_[at + i]) : 0u;
    };
    unsigned b0 = byte(0);
    if (b0 < 0x80) return 1;
    auto cont = [&](std::size_t i) { return (byte(i) & 0xC0) == 0x80; };
    // Lead bytes C0 and C1 are left out because they could only spell characters below 0x80 in two
    // bytes, an overlong form.
    if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
      unsigned b1 = byte(1);
      // E0 followed by less than A0 is an overlong form, and ED followed by more than 9F would
      // encode a surrogate, D800 to DFFF. Neither is valid UTF-8.
      if (b0 == 0xE0 && b1 < 0xA0) return 0;
      if (b0 == 0xED && b1 > 0x9F) return 0;
      return cont(1) && cont(2) ? 3 : 0;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
      unsigned b1 = byte(1);
      // F0 90 starts U+10000, so a smaller second byte is overlong; F4 8F leads up to U+10FFFF,
      // the last code point, so a larger one is out of range.
      if (b0 == 0xF0 && b1 < 0x90) return 0;
      if (b0 == 0xF4 && b1 > 0x8F) return 0;
      return cont(1) && cont(2) && cont(3) ? 4 : 0;
    }
    return 0;
  }

  Result<unsigned> hex4() {
    // pos_ never exceeds the size, so the subtraction cannot wrap.
    if (text_.size() - pos_ < 4) return fail(Error::UnexpectedEndOfInput);
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hexDigitValue(text_[pos_++]);
      if (digit < 0) return fail(Error::SyntaxError);
      // Each digit shifts the earlier ones up by four bits: 00e9 ends as 0xE9.
      value = (value << 4) | static_cast<unsigned>(digit);
    }
    return value;
  }

  // Appends the decoded character to scratch_, so stringToken must have copied the text before it
  // there first.
  Status escape() {
    ++pos_;  // the backslash
    if (pos_ == text_.size()) return fail(Error::UnexpectedEndOfInput);
    char c = text_[pos_++];
    switch (c) {
      case '"': scratch_.push_back('"'); return {};
      case '\\': scratch_.push_back('\\'); return {};
      case '/': scratch_.push_back('/'); return {};
      case 'b': scratch_.push_back('\b'); return {};
      case 'f': scratch_.push_back('\f'); return {};
      case 'n': scratch_.push_back('\n'); return {};
      case 'r': scratch_.push_back('\r'); return {};
      case 't': scratch_.push_back('\t'); return {};
      case 'u': break;
      default: return fail(Error::SyntaxError);
    }
    HM_TRY_ASSIGN(auto unit, hex4());
    unsigned code = unit;
    // A low surrogate is valid only as the second half of a pair, which is consumed further down,
    // so one met here stands alone.
    if (code >= 0xDC00 && code <= 0xDFFF) return fail(Error::SyntaxError);
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (text_.size() - pos_ < 2) return fail(Error::UnexpectedEndOfInput);
      if (text_[pos_] != '\\' || text_[pos_ + 1] != 'u') return fail(Error::SyntaxError);
      pos_ += 2;
      HM_TRY_ASSIGN(auto low, hex4());
      if (low < 0xDC00 || low > 0xDFFF) return fail(Error::SyntaxError);
      // Each half carries ten bits above 0x10000. For D83D and DE00 this is 0x10000 + 0xF400 +
      // 0x200 = 0x1F600.
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    if (code < 0x80) {
      scratch_.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      // The character is written as UTF-8, six bits per continuation byte: 0xE9 becomes C3 A9.
      scratch_.push_back(static_cast<char>(0xC0 | (code >> 6)));
      scratch_.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      scratch_.push_back(static_cast<char>(0xE0 | (code >> 12)));
      scratch_.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      scratch_.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      // Four bytes are needed from 0x10000 up: 0x1F600 becomes F0 9F 98 80.
      scratch_.push_back(static_cast<char>(0xF0 | (code >> 18)));
      scratch_.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      scratch_.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      scratch_.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
    return {};
  }

  // A number token's text, checked against the JSON grammar.
  Result<std::string_view> numberToken() {
    // Callers arrive with pos_ on '-' or a digit, so the first look at text_[pos_] is within the
    // document.
    std::size_t start = pos_;
    auto digits = [&]() {
      std::size_t begin = pos_;
      while (pos_ < text_.size() && isAsciiDigit(text_[pos_])) ++pos_;
      return pos_ - begin;
    };
    if (text_[pos_] == '-') ++pos_;
    if (pos_ == text_.size()) return fail(Error::UnexpectedEndOfInput);
    // A leading zero stands alone. For 007 the token is "0", and the caller then fails on the next
    // 0, where it expects a separator.
    if (text_[pos_] == '0') {
      ++pos_;
    } else if (digits() == 0) {
      return fail(Error::SyntaxError);
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (pos_ == text_.size()) return fail(Error::UnexpectedEndOfInput);
      // JSON wants at least one digit after the point, so "1." followed by a comma is a
      // SyntaxError.
      if (digits() == 0) return fail(Error::SyntaxError);
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (pos_ == text_.size()) return fail(Error::UnexpectedEndOfInput);
      if (digits() == 0) return fail(Error::SyntaxError);
    }
    // A view of the document itself, so unlike a string token it is not overwritten by later
    // tokens.
    return text_.substr(start, pos_ - start);
  }

  Status literal(std::string_view word) {
    if (text_.size() - pos_ < word.size()) {
      // Tells a document cut off inside the word from a wrong word: "tru" at the end gives
      // UnexpectedEndOfInput, "trx" gives SyntaxError.
      if (text_.substr(pos_) == word.substr(0, text_.size() - pos_)) {
        return fail(Error::UnexpectedEndOfInput);
      }
      return fail(Error::SyntaxError);
    }
    if (text_.substr(pos_, word.size()) != word) return fail(Error::SyntaxError);
    pos_ += word.size();
    return {};
  }

  // Skips over any value (used only to report the right error for a wrong type).
  Status skipValue(int depth = 0) {
    // Bounds the recursion, so deeply nested input cannot exhaust the stack. The outermost value
    // has depth 0, which lets 65 levels through.
    if (depth > 64) return fail(Error::SyntaxError);
    HM_TRY_ASSIGN(auto next, peek());
    switch (next) {
      case '"':
        return discard(stringToken());
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      case '[': {
        ++pos_;
        HM_TRY_ASSIGN(auto close, peek());
        // The empty list is handled before the loop because the loop demands a value after every
        // comma; that is also why [1,] fails.
        if (close == ']') { ++pos_; return {}; }
        for (;;) {
          HM_TRY(skipValue(depth + 1));
          HM_TRY_ASSIGN(auto sep, peek());
          ++pos_;
          if (sep == ']') return {};
          if (sep != ',') return fail(Error::SyntaxError);
        }
      }
      case '{': {
        ++pos_;
        HM_TRY_ASSIGN(auto close, peek());
        if (close == '}') { ++pos_; return {}; }
        for (;;) {
          HM_TRY_ASSIGN(auto quote, peek());
          if (quote != '"') return fail(Error::SyntaxError);
          // Keys are only checked for form here; unknown or repeated names inside a skipped object
          // do not matter.
          HM_TRY(discard(stringToken()));
          HM_TRY(expect(':'));
          HM_TRY(skipValue(depth + 1));
          HM_TRY_ASSIGN(auto sep, peek());
          ++pos_;
          if (sep == '}') return {};
          if (sep != ',') return fail(Error::SyntaxError);
        }
      }
      default:
        if (next == '-' || isAsciiDigit(next)) {
          return discard(numberToken());
        }
        return fail(Error::SyntaxError);
    }
  }

  // --- values ---
  static Result<std::uint64_t> integerFromText(std::string_view text, std::uint64_t max) {
    // The text may come from a quoted string, which has not been through numberToken, so its form
    // is checked again here.
    if (text.empty()) return fail(Error::InvalidNumber);
    if (text.find_first_of(".eE") == std::string_view::npos) {
      bool negative = text[0] == '-';
      // from_chars takes no minus sign for an unsigned type, so the sign is cut off and judged
      // after the digits.
      std::string_view digits = negative ? text.substr(1) : text;
      if (digits.empty()) return fail(Error::InvalidNumber);
      std::uint64_t value = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      // Tested before the range: on overflow from_chars still moves past all the digits, so a too
      // large number with trailing letters is InvalidNumber, and without them Overflow.
      if (end != digits.data() + digits.size()) return fail(Error::InvalidNumber);
      if (ec == std::errc::result_out_of_range) return fail(Error::Overflow);
      if (ec != std::errc()) return fail(Error::InvalidNumber);
      // "-0" is accepted as 0, while "-5" is a number below the range and counts as Overflow.
      if (negative && value != 0) return fail(Error::Overflow);
      if (value > max) return fail(Error::Overflow);
      return value;
    }
    // With a fraction or exponent the value goes through a double: 1.5e3 gives 1500, and 1.5 is
    // refused because it is not whole. Above 2^53 a double cannot hold every integer, so such
    // values may be rounded.
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (end != text.data() + text.size()) return fail(Error::InvalidNumber);
    if (ec == std::errc::result_out_of_range || !std::isfinite(value)) return fail(Error::Overflow);
    if (ec != std::errc()) return fail(Error::InvalidNumber);
    if (std::floor(value) != value) return fail(Error::InvalidNumber);
    if (value < 0 && value != 0) return fail(Error::Overflow);
    // The first number is 2^64. The largest 64-bit value rounds up to just that as a double, so
    // the second test alone would let 2^64 through, and the cast below would be undefined.
    if (value >= 18446744073709551616.0 || value > static_cast<double>(max)) {
      return fail(Error::Overflow);
    }
    return static_cast<std::uint64_t>(value);
  }

  // A scalar with a note of whether it was quoted, which matters to parseEntryKind but not to
  // integerFromText. The text may lie in scratch_, so it has to be used before the next string is
  // read.
  struct ScalarText {
    std::string_view text;
    bool quoted = false;
  };

  // The text of a value given as a string or as a bare number; any other value is
  // skipped and refused.
  Result<ScalarText> scalarText() {
    HM_TRY_ASSIGN(auto next, peek());
    if (next == '"') {
      HM_TRY_ASSIGN(auto text, stringToken());
      return ScalarText{text, true};
    }
    if (next == '-' || isAsciiDigit(next)) {
      HM_TRY_ASSIGN(auto text, numberToken());
      return ScalarText{text, false};
    }
    // Skipping first lets a malformed value report its own error; only a well-formed value of the
    // wrong type ends as UnexpectedToken.
    HM_TRY(skipValue());
    return fail(Error::UnexpectedToken);
  }

  // Numbers may be written bare or in quotes, so 12 and "12" read the same.
  Result<std::uint64_t> unsignedValue(std::uint64_t max) {
    HM_TRY_ASSIGN(auto scalar, scalarText());
    return integerFromText(scalar.text, max);
  }

  Result<std::uint32_t> u32Value() {
    HM_TRY_ASSIGN(auto value, unsignedValue(std::numeric_limits<std::uint32_t>::max()));
    return static_cast<std::uint32_t>(value);
  }

  Result<std::string_view> textValue() {
    HM_TRY_ASSIGN(auto next, peek());
    if (next != '"') {
      HM_TRY(skipValue());
      return fail(Error::UnexpectedToken);
    }
    HM_TRY_ASSIGN(auto text, stringToken());
    // The copy frees the text from both scratch_ and the document, so the recipe can outlive the
    // input.
    return out_.arena().copy(text);
  }

  Result<std::optional<std::string_view>> optionalTextValue() {
    HM_TRY_ASSIGN(auto next, peek());
    // In JSON only null starts with 'n'; values of other types get their error from textValue.
    if (next == 'n') {
      HM_TRY(literal("null"));
      return std::optional<std::string_view>();
    }
    HM_TRY_ASSIGN(auto text, textValue());
    return std::optional<std::string_view>(text);
  }

  Result<EntryKind> kindValue() {
    HM_TRY_ASSIGN(auto scalar, scalarText());
    return parseEntryKind(scalar.text, scalar.quoted);
  }

  // Walks the members of an object, calling `member(key)` with the position at the
  // value; `member` reads the value. Keys are checked against `keys` for unknown and
  // repeated names; `seen` gets one bit per key index.
  template <std::size_t N, class Member>
  Status object(const std::string_view (&keys)[N], std::uint32_t& seen, Member&& member) {
    HM_TRY_ASSIGN(auto open, peek());
    if (open != '{') {
      HM_TRY(skipValue());
      return fail(Error::UnexpectedToken);
    }
    ++pos_;
    HM_TRY_ASSIGN(auto close, peek());
    // An empty object passes here. Which keys are required is up to the caller, who tests the bits
    // in seen.
    if (close == '}') {
      ++pos_;
      return {};
    }
    for (;;) {
      HM_TRY_ASSIGN(auto quote, peek());
      if (quote != '"') return fail(Error::SyntaxError);
      HM_TRY_ASSIGN(auto key, stringToken());
      // N stands for "not found". The key is compared in decoded form, so a name spelled with
      // escapes counts as the same name, and it is done with before the value's text can overwrite
      // scratch_.
      std::size_t index = N;
      for (std::size_t i = 0; i < N; ++i) {
        if (keys[i] == key) {
          index = i;
          break;
        }
      }
      if (index == N) return fail(Error::UnknownField);
      // One bit per key, so N may be at most 32. In an entry, "mode" has index 2 and sets 0b100; a
      // second "mode" finds the bit set.
      if ((seen & (1u << index)) != 0) return fail(Error::DuplicateField);
      seen |= 1u << index;
      HM_TRY(expect(':'));
      // The callback must read exactly one value, since a separator or the closing brace is
      // expected right behind it.
      HM_TRY(member(index));
      HM_TRY_ASSIGN(auto sep, peek());
      ++pos_;
      if (sep == '}') return {};
      if (sep != ',') return fail(Error::SyntaxError);
    }
  }

  // Calls element() with the position before each element; like member in object(), it must
  // consume exactly that element.
  template <class Element>
  Status array(Element&& element) {
    HM_TRY_ASSIGN(auto open, peek());
    if (open != '[') {
      HM_TRY(skipValue());
      return fail(Error::UnexpectedToken);
    }
    ++pos_;
    HM_TRY_ASSIGN(auto close, peek());
    if (close == ']') {
      ++pos_;
      return {};
    }
    for (;;) {
      HM_TRY(element());
      HM_TRY_ASSIGN(auto sep, peek());
      ++pos_;
      if (sep == ']') return {};
      if (sep != ',') return fail(Error::SyntaxError);
    }
  }

  // Members may come in any order, so they are collected in a local entry and appended once the
  // object has ended.
  Status readEntry() {
    static constexpr std::string_view kKeys[] = {"path", "kind", "mode", "size",
                                                 "sha256", "link_target", "tar_offset"};
    RecipeEntry entry;
    std::uint32_t seen = 0;
    HM_TRY(object(kKeys, seen, [&](std::size_t key) -> Status {
      switch (key) {
        case 0: { HM_TRY_ASSIGN(entry.path, textValue()); return {}; }
        case 1: { HM_TRY_ASSIGN(entry.kind, kindValue()); return {}; }
        case 2: { HM_TRY_ASSIGN(entry.mode, u32Value()); return {}; }
        case 3: { HM_TRY_ASSIGN(entry.size, unsignedValue(UINT64_MAX)); return {}; }
        case 4: { HM_TRY_ASSIGN(entry.sha256, optionalTextValue()); return {}; }
        case 5: { HM_TRY_ASSIGN(entry.link_target, optionalTextValue()); return {}; }
        default: { HM_TRY_ASSIGN(entry.tar_offset, unsignedValue(UINT64_MAX)); return {}; }
      }
    }));
    // The low three bits are path, kind and mode. The other members may be absent and then keep
    // their defaults: zero or no value.
    if ((seen & 0b111) != 0b111) return fail(Error::MissingField);
    // Copies views only; the texts already lie in the arena.
    out_.recipe.entries.push_back(entry);
    return {};
  }

  Status readSpan() {
    static constexpr std::string_view kKeys[] = {"literal_hex", "path", "size"};
    RecipeSpan span;
    std::uint32_t seen = 0;
    HM_TRY(object(kKeys, seen, [&](std::size_t key) -> Status {
      switch (key) {
        case 0: { HM_TRY_ASSIGN(span.literal_hex, optionalTextValue()); return {}; }
        case 1: { HM_TRY_ASSIGN(span.path, optionalTextValue()); return {}; }
        default: { HM_TRY_ASSIGN(span.size, unsignedValue(UINT64_MAX)); return {}; }
      }
    }));
    // Bit 2 is size, the one required member. Whether literal_hex and path fit together is not
    // checked here.
    if ((seen & 0b100) == 0) return fail(Error::MissingField);
    out_.recipe.spans.push_back(span);
    return {};
  }

  // The case numbers follow the order of kKeys, and so do the bits in kRequired, so a change to
  // one needs the same change in the others.
  Status readRecipe() {
    static constexpr std::string_view kKeys[] = {"schema_version", "root", "root_mode",
                                                 "archive_size", "archive_sha256", "entries",
                                                 "spans"};
    Recipe& recipe = out_.recipe;
    std::uint32_t seen = 0;
    HM_TRY(object(kKeys, seen, [&](std::size_t key) -> Status {
      switch (key) {
        case 0: { HM_TRY_ASSIGN(recipe.schema_version, u32Value()); return {}; }
        case 1: { HM_TRY_ASSIGN(recipe.root, textValue()); return {}; }
        case 2: { HM_TRY_ASSIGN(recipe.root_mode, u32Value()); return {}; }
        case 3: { HM_TRY_ASSIGN(recipe.archive_size, unsignedValue(UINT64_MAX)); return {}; }
        case 4: { HM_TRY_ASSIGN(recipe.archive_sha256, textValue()); return {}; }
        // Elements are appended to the list; as a repeated key is refused, a list is filled from
        // one array only.
        case 5: return array([&] { return readEntry(); });
        default: return array([&] { return readSpan(); });
      }
    }));
    // root, archive_size, archive_sha256, entries and spans have no default.
    constexpr std::uint32_t kRequired = (1u << 1) | (1u << 3) | (1u << 4) | (1u << 5) | (1u << 6);
    // schema_version and root_mode may be missing and then stay at 1 and kDefaultRootMode.
    if ((seen & kRequired) != kRequired) return fail(Error::MissingField);
    return {};
  }

  std::string_view text_;
  // Next unread byte; never beyond text_.size(), which the length subtractions rely on.
  std::size_t pos_ = 0;
  ParsedRecipe& out_;
  // Decoded form of the latest string that held an escape; kept as a member so that its memory is
  // reused.
  std::string scratch_;
};

}  // namespace

Result<ParsedRecipe> parseRecipe(std::string_view document) {
  if (document.size() > kMaxRecipeDocumentBytes) return fail(Error::RecipeTooLarge);
  try {
    // Created inside the try block because making the arena may already throw. On an error it goes
    // out of scope and releases everything read so far.
    ParsedRecipe parsed;
    RecipeReader reader(document, parsed);
    HM_TRY(reader.read());
    HM_TRY(validateRecipe(parsed.recipe));
    // Moving the result is cheap and keeps the views valid: the arena is held by pointer, so its
    // address does not change.
    return parsed;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace hm
