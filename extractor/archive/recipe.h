#pragma once
// The recipe: a description of an uncompressed tar archive exact enough to rebuild its
// bytes from an installed tree. Everything that is not file content (headers, extension
// headers, padding, end blocks, trailing zeros) is kept as literal bytes; file content is
// referred to by path and size. This header holds the data model, the ".recipe.json"
// document (writer, size check, strict reader, validator) and the recipe file names.
// Only writeRecipeFile touches the file system (recipe_file.h).

#include <cstdint>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extractor/archive/byte_stream.h"
#include "extractor/foundation/error.h"

namespace hm {

inline constexpr std::uint64_t kMaxRecipeDocumentBytes = 134'217'728;  // 128 MiB
inline constexpr std::uint64_t kMaxRecipeLiteralBytes = 67'108'864;    // 64 MiB
inline constexpr std::size_t kMaxRecipeEntries = 100'000;
inline constexpr std::size_t kMaxRecipeSpans = 200'001;  // two per file plus the closing literal
inline constexpr std::uint32_t kDefaultRootMode = 0755;

// The numeric values are part of the document format ("kind" may be written as 0-3).
enum class EntryKind : std::uint8_t { file = 0, directory = 1, symlink = 2, hardlink = 3 };

// "file", "directory", "symlink", "hardlink".
std::string_view entryKindTag(EntryKind kind) noexcept;

// One archive member below the top-level folder, in archive order. Texts are views: in a
// ParsedRecipe they point into its arena; a caller building a Recipe by hand keeps the
// storage alive itself.
struct RecipeEntry {
  std::string_view path;  // '/'-separated, relative to the top-level folder
  EntryKind kind = EntryKind::file;
  std::uint32_t mode = 0;  // permission bits, at most 0777
  std::uint64_t size = 0;  // content length of a file, 0 otherwise
  std::optional<std::string_view> sha256;  // files: 64 lowercase hex digits
  // Symbolic links: the target exactly as the archive stores it. Hard links: the linked
  // file's path relative to the top-level folder.
  std::optional<std::string_view> link_target;
  std::uint64_t tar_offset = 0;  // position right after the member's header block(s)
};

// One piece of the tar stream: either literal bytes (hex text) or the whole content of
// the file entry `path`. Exactly one of the two is present.
struct RecipeSpan {
  std::optional<std::string_view> literal_hex;
  std::optional<std::string_view> path;
  std::uint64_t size = 0;
};

struct Recipe {
  Recipe(std::pmr::memory_resource* resource = std::pmr::get_default_resource())
      : entries(resource), spans(resource) {}

  std::uint32_t schema_version = 1;
  std::string_view root;  // name of the archive's single top-level folder
  std::uint32_t root_mode = kDefaultRootMode;
  std::uint64_t archive_size = 0;
  std::string_view archive_sha256;  // 64 lowercase hex digits
  std::pmr::vector<RecipeEntry> entries;
  std::pmr::vector<RecipeSpan> spans;
};

// The one arena that owns every text and list of a parsed or recorded recipe.
class RecipeArena {
 public:
  RecipeArena() : resource_(64 * 1024) {}
  RecipeArena(const RecipeArena&) = delete;
  RecipeArena& operator=(const RecipeArena&) = delete;

  std::pmr::memory_resource* resource() noexcept { return &resource_; }
  // A copy of `text` owned by the arena. Throws std::bad_alloc.
  std::string_view copy(std::string_view text);
  // Room for `size` bytes owned by the arena. Throws std::bad_alloc.
  char* allocate(std::size_t size);

 private:
  std::pmr::monotonic_buffer_resource resource_;
};

// A Recipe together with the arena that owns it; destroying it releases everything at
// once. Returned by parseRecipe and by the tar extractor.
class ParsedRecipe {
 public:
  ParsedRecipe();
  ParsedRecipe(ParsedRecipe&& other) noexcept = default;
  ParsedRecipe& operator=(ParsedRecipe&& other) noexcept;
  ParsedRecipe(const ParsedRecipe&) = delete;
  ParsedRecipe& operator=(const ParsedRecipe&) = delete;
  ~ParsedRecipe() = default;

  RecipeArena& arena() noexcept { return *arena_; }

 private:
  std::unique_ptr<RecipeArena> arena_;  // declared first: outlives `recipe`

 public:
  Recipe recipe;
};

// Writes the document: minified UTF-8 JSON, keys in declaration order at every level,
// absent optional values as null, no line break at the end. Neither validates nor limits.
Status writeRecipeJson(const Recipe& recipe, ByteWriter& writer);

// The document as a string (tests and small callers). Throws nothing; OutOfMemory.
Result<std::string> recipeJsonText(const Recipe& recipe);

// `RecipeTooLarge` when the serialised document exceeds 128 MiB (exactly 128 MiB passes).
Status checkRecipeSize(const Recipe& recipe);

// Strict reading of a ".recipe.json" document followed by validateRecipe. Errors:
// RecipeTooLarge (document over 128 MiB, before parsing), UnknownField, DuplicateField,
// MissingField, UnexpectedToken, InvalidNumber, Overflow, InvalidEnumTag, SyntaxError,
// UnexpectedEndOfInput, and every error of validateRecipe.
Result<ParsedRecipe> parseRecipe(std::string_view document);

// The "kind" value: `text` is the token as written (without quotes for a string),
// `isString` whether it was a JSON string. A string that is a tag gives its kind; a
// number or another string written as an integer 0-3 gives the kind of that value;
// anything else is InvalidEnumTag.
Result<EntryKind> parseEntryKind(std::string_view text, bool isString);

// Every structural rule of the recipe, first failure returned: InvalidRecipe,
// InvalidArchivePath, InvalidLinkTarget, DuplicateArchivePath (two paths, entries or the
// folders above them, that name one file on Windows: archive_path_set.h),
// NonDirectoryArchiveAncestor, RecipeTooLarge, OutOfMemory.
Status validateRecipe(const Recipe& recipe);

// base + ".recipe.json".
Result<std::string> recipeFileName(std::string_view base);

// The name the installer uses when its metadata carries no hash.
inline constexpr std::string_view kCurrentRecipeFileName = "current.recipe.json";

}  // namespace hm
