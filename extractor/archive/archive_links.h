#pragma once
// Creates an extracted archive's symbolic and hard links once every file and folder of
// the archive exists. Whether a symbolic link is a folder link or a file link is decided
// from the archive's own entries (following chains of links); hard links are made
// relative to an open folder handle, so no path outside the extracted tree is formed.

#include "extractor/archive/path_tables.h"
#include "extractor/archive/recipe.h"
#include "extractor/archive/tar_extractor.h"
#include "extractor/foundation/error.h"
#include "extractor/foundation/native_files.h"

namespace hm {

// Makes every symlink and hardlink entry of the validated `recipe` below `target.root`.
// Errors: SymlinkCycle, InvalidLinkTarget, InvalidArchivePath, InvalidUtf8, the mapped
// statuses of the hard-link call (LinkQuotaExceeded, CrossDevice, PathAlreadyExists,
// FileNotFound, AccessDenied, ReadOnlyFileSystem, OperationUnsupported, NoSpaceLeft,
// DiskQuota, SystemResources, Canceled, Unexpected) and the file layer's errors.
Status createArchiveLinks(const ExtractionTarget& target, const Recipe& recipe);

// The folder-or-file decision for one symbolic link entry: true when the link, followed
// through the recipe's entries, ends at a folder (a folder entry, a folder that exists
// only as the parent of other entries, or the top-level folder itself).
// SymlinkCycle when following takes more hops than there are entries; InvalidLinkTarget
// when the target climbs above the top-level folder.
class SymlinkKindResolver {
 public:
  explicit SymlinkKindResolver(const Recipe& recipe);
  Result<bool> isFolderLink(const RecipeEntry& link) const;

 private:
  const Recipe& recipe_;
  ExactPathMap<std::size_t> byPath_;
  ExactPathMap<bool> implicitFolders_;
};

}  // namespace hm
