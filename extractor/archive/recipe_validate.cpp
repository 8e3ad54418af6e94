#include <new>
#include <vector>

#include "extractor/archive/archive_path_set.h"
#include "extractor/archive/path_tables.h"
#include "extractor/archive/recipe.h"
#include "extractor/foundation/input_byte_rules.h"

namespace hm {

namespace {

Status validateEntryShape(const Recipe& recipe, const RecipeEntry& entry) {
  HM_TRY(validateArchivePath(entry.path));
  // The offset is tested first so that the subtraction cannot wrap: with archive_size 2048 and
  // tar_offset 1536, size may be at most 512.
  if (entry.mode > 0777 || entry.tar_offset > recipe.archive_size ||
      entry.size > recipe.archive_size - entry.tar_offset) {
    return fail(Error::InvalidRecipe);
  }
  return {};
}

Status validateEntryKind(const RecipeEntry& entry) {
  switch (entry.kind) {
    case EntryKind::file:
      if (!entry.sha256 || !isLowerHex(*entry.sha256, 64) || entry.link_target) {
        return fail(Error::InvalidRecipe);
      }
      return {};
    case EntryKind::directory:
      if (entry.size != 0 || entry.sha256 || entry.link_target) return fail(Error::InvalidRecipe);
      return {};
    case EntryKind::symlink:
      if (entry.size != 0 || entry.sha256 || !entry.link_target) return fail(Error::InvalidRecipe);
      return validateLinkTarget(entry.path, *entry.link_target);
    case EntryKind::hardlink:
      if (entry.size != 0 || entry.sha256 || !entry.link_target) return fail(Error::InvalidRecipe);
      return validateArchivePath(*entry.link_target);
  }
  return fail(Error::InvalidRecipe);
}

// Checks each entry on its own and indexes the entries by path: `paths` as the file
// system compares names (two entries naming one file are duplicates), `exact` by the
// path as written.
Status indexEntries(const Recipe& recipe, ArchivePathSet& paths, ExactPathMap<std::size_t>& exact) {
  const auto& entries = recipe.entries;
  paths.reserve(entries.size());
  exact.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const RecipeEntry& entry = entries[i];
    HM_TRY(validateEntryShape(recipe, entry));
    HM_TRY(paths.addEntry(entry.path, entry.kind));
    exact.emplace(entry.path, i);
    HM_TRY(validateEntryKind(entry));
  }
  return {};
}

// A hard link must name a file entry of the archive.
Status validateHardLinkTarget(const Recipe& recipe, const RecipeEntry& entry,
                              const ExactPathMap<std::size_t>& exact) {
  if (entry.kind != EntryKind::hardlink) return {};
  auto target = exact.find(*entry.link_target);
  if (target == exact.end() || recipe.entries[target->second].kind != EntryKind::file) {
    return fail(Error::InvalidLinkTarget);
  }
  return {};
}

// A literal span: well-formed hex of its size, within the cap on literal bytes in all.
Status validateLiteralSpan(const RecipeSpan& span, std::uint64_t& literalTotal) {
  const std::string_view hex = *span.literal_hex;
  if (span.size > kMaxRecipeLiteralBytes || hex.size() != span.size * 2) {
    return fail(Error::InvalidRecipe);
  }
  for (char c : hex) {
    if (!isHexDigit(c)) return fail(Error::InvalidRecipe);
  }
  if (literalTotal + span.size > kMaxRecipeLiteralBytes) return fail(Error::RecipeTooLarge);
  literalTotal += span.size;
  return {};
}

// A file span: the whole of a file entry not yet covered, at the entry's own offset.
Status claimFileSpan(const Recipe& recipe, const RecipeSpan& span,
                     const ExactPathMap<std::size_t>& exact, std::uint64_t offset,
                     std::vector<bool>& covered) {
  auto found = exact.find(*span.path);
  if (found == exact.end()) return fail(Error::InvalidRecipe);
  const RecipeEntry& entry = recipe.entries[found->second];
  if (entry.kind != EntryKind::file || entry.size != span.size || entry.tar_offset != offset ||
      covered[found->second]) {
    return fail(Error::InvalidRecipe);
  }
  covered[found->second] = true;
  return {};
}

// The spans lay out the whole archive in order, and every file entry exactly once.
Status validateSpans(const Recipe& recipe, const ExactPathMap<std::size_t>& exact) {
  const auto& entries = recipe.entries;
  std::vector<bool> covered(entries.size(), false);
  std::uint64_t offset = 0;
  std::uint64_t literalTotal = 0;
  for (const RecipeSpan& span : recipe.spans) {
    if (span.literal_hex.has_value() == span.path.has_value()) return fail(Error::InvalidRecipe);
    if (span.literal_hex) {
      HM_TRY(validateLiteralSpan(span, literalTotal));
    } else {
      HM_TRY(claimFileSpan(recipe, span, exact, offset, covered));
    }
    if (offset + span.size < offset) return fail(Error::InvalidRecipe);
    offset += span.size;
  }
  if (recipe.spans.empty() || offset != recipe.archive_size) return fail(Error::InvalidRecipe);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].kind == EntryKind::file && !covered[i]) return fail(Error::InvalidRecipe);
  }
  return {};
}

Status validateRecipeTables(const Recipe& recipe) {
  ArchivePathSet paths;
  ExactPathMap<std::size_t> exact;
  HM_TRY(indexEntries(recipe, paths, exact));
  // Every folder an entry lies in: a folder where it is an entry, and spelled as the
  // entries and the other paths spell it.
  for (const RecipeEntry& entry : recipe.entries) {
    HM_TRY(paths.addFoldersAbove(entry.path));
    HM_TRY(validateHardLinkTarget(recipe, entry, exact));
  }
  return validateSpans(recipe, exact);
}

}  // namespace

Status validateRecipe(const Recipe& recipe) {
  // A tar ends with two zero blocks of 512 bytes, hence the minimum of 1024.
  if (recipe.schema_version != 1 || recipe.archive_size < 1024 || recipe.archive_size % 512 != 0 ||
      recipe.archive_sha256.size() != 64) {
    return fail(Error::InvalidRecipe);
  }
  if (!isLowerHex(recipe.archive_sha256, 64)) return fail(Error::InvalidRecipe);
  HM_TRY(validateArchivePath(recipe.root));
  if (recipe.root.find('/') != std::string_view::npos) return fail(Error::InvalidRecipe);
  if (recipe.root_mode > 0777 || recipe.entries.size() > kMaxRecipeEntries ||
      recipe.spans.size() > kMaxRecipeSpans) {
    return fail(Error::InvalidRecipe);
  }
  try {
    HM_TRY(validateRecipeTables(recipe));
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  return checkRecipeSize(recipe);
}

}  // namespace hm
