#pragma once
// Which paths of one archive name one file on Windows. The file system folds letter case
// in names (all of Unicode that Windows folds, not only A-Z: file_name_case.h), so two
// paths that differ only in case are one file or folder there, and so are two spellings
// of a folder that file paths only imply (App/Lib/x and App/lib/y). Unpacked, such an
// archive would be merged into one folder that its own recipe no longer describes; it is
// refused instead. Every path counts: each entry's own and every folder above it.
//
// The tar reader asks this before anything of an entry is written, and recipe validation
// (which the rebuild and the staged-tree check begin with) asks it of every recipe.

#include <cstddef>
#include <optional>
#include <string_view>

#include "extractor/archive/path_tables.h"
#include "extractor/archive/recipe.h"
#include "extractor/foundation/error.h"

namespace hm {

class ArchivePathSet {
 public:
  void reserve(std::size_t entries) { paths_.reserve(entries); }

  // The entry at `path`, of `kind`. DuplicateArchivePath when an entry of this path (in
  // any spelling) came before, or when a folder that earlier entries lie in is spelled
  // otherwise; NonDirectoryArchiveAncestor when such a folder would be no folder.
  Status addEntry(std::string_view path, EntryKind kind);

  // The folders above the entry at `path`. DuplicateArchivePath when one of them was met
  // before spelled otherwise (as an entry or above one); NonDirectoryArchiveAncestor when
  // one is an entry that is not a folder.
  Status addFoldersAbove(std::string_view path);

 private:
  struct Known {
    std::string_view spelling;        // as first met; a view of the caller's text
    std::optional<EntryKind> entry;   // none: a folder only implied by paths below it
    bool foldersAboveAdded = false;
  };
  // `path` views text the caller keeps alive for the life of the set.
  FoldedPathMap<Known> paths_;
};

}  // namespace hm
