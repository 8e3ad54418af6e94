/*
 * Turns a Recipe into minified JSON and supplies the arena that keeps its texts and lists alive.
 * One serialiser, writeRecipeJson, feeds a string in recipeJsonText and a counter in
 * checkRecipeSize, so the size that is checked is the size that is written. JsonOut gathers the
 * pieces in a buffer, and the document is complete only after its last flush succeeds.
 * parseEntryKind reads back the tags that entryKindTag writes.
 */
#include "extractor/archive/recipe.h"

#include <array>
#include <charconv>
#include <cstring>
#include <new>
#include <string>

#include "extractor/foundation/input_byte_rules.h"
#include "extractor/foundation/json_writer.h"

namespace hm {

std::string_view entryKindTag(EntryKind kind) noexcept {
  switch (kind) {
    case EntryKind::file:
      return "file";
    case EntryKind::directory:
      return "directory";
    case EntryKind::symlink:
      return "symlink";
    case EntryKind::hardlink:
      return "hardlink";
  }
  // Reached only by a value outside the enumerators, which is written as a file.
  return "file";
}

std::string_view RecipeArena::copy(std::string_view text) {
  if (text.empty()) return std::string_view();
  char* storage = allocate(text.size());
  std::memcpy(storage, text.data(), text.size());
  return std::string_view(storage, text.size());
}

char* RecipeArena::allocate(std::size_t size) {
  // Alignment 1 packs texts without gaps, and a zero size is raised to 1 so that the request is
  // never empty.
  return static_cast<char*>(resource_.allocate(size == 0 ? 1 : size, 1));
}

// The arena is built first because the recipe's lists take its resource in their constructor.
ParsedRecipe::ParsedRecipe()
    : arena_(std::make_unique<RecipeArena>()), recipe(arena_->resource()) {}

ParsedRecipe& ParsedRecipe::operator=(ParsedRecipe&& other) noexcept {
  // The lists live in the arena they were made with, so the two move together: drop
  // this recipe before its arena, then take over the other's pair.
  if (this != &other) {
    // Assigning member by member would free the old arena while the old lists still use it, and
    // pmr vectors keep their own resource on assignment. Move construction carries the resource
    // over and is noexcept, so the object cannot be left destroyed.
    this->~ParsedRecipe();
    new (this) ParsedRecipe(std::move(other));
  }
  return *this;
}

namespace {

// Minified JSON into a sink through a 16 KiB buffer.
class JsonOut {
 public:
  explicit JsonOut(ByteWriter& sink) noexcept : sink_(sink) {}

  Status raw(std::string_view text) {
    while (!text.empty()) {
      // Flushes only when there is more to store. 20000 bytes put into an empty buffer go in as
      // 16384, then a flush, then 3616.
      if (used_ == buffer_.size()) HM_TRY(flush());
      std::size_t n = std::min(text.size(), buffer_.size() - used_);
      std::memcpy(buffer_.data() + used_, text.data(), n);
      used_ += n;
      text.remove_prefix(n);
    }
    return {};
  }

  Status number(std::uint64_t value) {
    // The largest 64-bit value has 20 digits, so to_chars cannot run out of room and its error
    // code is not looked at.
    std::array<char, 24> digits;
    auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
    return raw(std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
  }

  Status string(std::string_view text) {
    try {
      scratch_.clear();
      appendJsonString(scratch_, text);
    } catch (const std::bad_alloc&) {
      return fail(Error::OutOfMemory);
    }
    return raw(scratch_);
  }

  Status optionalString(const std::optional<std::string_view>& text) {
    return text ? string(*text) : raw("null");
  }

  Status flush() {
    if (used_ != 0) {
      HM_TRY(sink_.write(std::as_bytes(std::span<const char>(buffer_.data(), used_))));
      // Emptied only after the sink accepted the bytes.
      used_ = 0;
    }
    return {};
  }

 private:
  ByteWriter& sink_;
  std::array<char, 16384> buffer_;
  std::size_t used_ = 0;
  std::string scratch_;  // one escaped text, reused for every string
};

}  // namespace

Status writeRecipeJson(const Recipe& recipe, ByteWriter& writer) {
  JsonOut out(writer);
  HM_TRY(out.raw("{\"schema_version\":"));
  HM_TRY(out.number(recipe.schema_version));
  HM_TRY(out.raw(",\"root\":"));
  HM_TRY(out.string(recipe.root));
  HM_TRY(out.raw(",\"root_mode\":"));
  HM_TRY(out.number(recipe.root_mode));
  HM_TRY(out.raw(",\"archive_size\":"));
  HM_TRY(out.number(recipe.archive_size));
  HM_TRY(out.raw(",\"archive_sha256\":"));
  HM_TRY(out.string(recipe.archive_sha256));
  HM_TRY(out.raw(",\"entries\":["));
  bool first = true;
  for (const RecipeEntry& entry : recipe.entries) {
    // The comma goes before every element but the first, so none trails the last one.
    HM_TRY(out.raw(first ? "{\"path\":" : ",{\"path\":"));
    first = false;
    HM_TRY(out.string(entry.path));
    HM_TRY(out.raw(",\"kind\":\""));
    HM_TRY(out.raw(entryKindTag(entry.kind)));
    HM_TRY(out.raw("\",\"mode\":"));
    HM_TRY(out.number(entry.mode));
    HM_TRY(out.raw(",\"size\":"));
    HM_TRY(out.number(entry.size));
    HM_TRY(out.raw(",\"sha256\":"));
    HM_TRY(out.optionalString(entry.sha256));
    HM_TRY(out.raw(",\"link_target\":"));
    HM_TRY(out.optionalString(entry.link_target));
    HM_TRY(out.raw(",\"tar_offset\":"));
    HM_TRY(out.number(entry.tar_offset));
    HM_TRY(out.raw("}"));
  }
  HM_TRY(out.raw("],\"spans\":["));
  first = true;
  for (const RecipeSpan& span : recipe.spans) {
    HM_TRY(out.raw(first ? "{\"literal_hex\":" : ",{\"literal_hex\":"));
    first = false;
    // Literal text is hex digits only, so it needs no escaping, but an unvalidated
    // recipe may hold anything: escape it like every other text.
    HM_TRY(out.optionalString(span.literal_hex));
    HM_TRY(out.raw(",\"path\":"));
    HM_TRY(out.optionalString(span.path));
    HM_TRY(out.raw(",\"size\":"));
    HM_TRY(out.number(span.size));
    HM_TRY(out.raw("}"));
  }
  HM_TRY(out.raw("]}"));
  // Without this, whatever is still buffered, up to 16 KiB, would never reach the sink.
  return out.flush();
}

Result<std::string> recipeJsonText(const Recipe& recipe) {
  std::string text;
  StringWriter writer(text);
  HM_TRY(writeRecipeJson(recipe, writer));
  return text;
}

Status checkRecipeSize(const Recipe& recipe) {
  CountingWriter counter(kMaxRecipeDocumentBytes, Error::RecipeTooLarge);
  return writeRecipeJson(recipe, counter);
}

Result<EntryKind> parseEntryKind(std::string_view text, bool isString) {
  // A quoted text that matches no tag falls through to the number rules, so both "2" in quotes and
  // a bare 2 give symlink.
  if (isString) {
    if (text == "file") return EntryKind::file;
    if (text == "directory") return EntryKind::directory;
    if (text == "symlink") return EntryKind::symlink;
    if (text == "hardlink") return EntryKind::hardlink;
  }
  // Otherwise a number, or a text that is not a tag, counts when it is written as a plain
  // integer (no fraction, no exponent, not "-0") whose value is a kind's value.
  if (text.find_first_of(".eE") != std::string_view::npos || text == "-0") {
    return fail(Error::InvalidEnumTag);
  }
  std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
  if (digits.empty()) return fail(Error::InvalidEnumTag);
  unsigned value = 0;
  for (char c : digits) {
    if (!isAsciiDigit(c)) return fail(Error::InvalidEnumTag);
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so value is at most 3 before the next multiplication and cannot
    // wrap, however long the text is. For "12" it is 1, then 12, which is refused.
    if (value > 3) return fail(Error::InvalidEnumTag);
  }
  if (value != 0 && digits.size() != text.size()) return fail(Error::InvalidEnumTag);  // negative
  return static_cast<EntryKind>(value);
}

Result<std::string> recipeFileName(std::string_view base) {
  try {
    std::string name;
    // The suffix is 12 characters long, so both appends fit the reserved room.
    name.reserve(base.size() + 12);
    name.append(base);
    name.append(".recipe.json");
    return name;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace hm
