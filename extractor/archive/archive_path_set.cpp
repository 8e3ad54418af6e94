#include "extractor/archive/archive_path_set.h"

namespace hm {

Status ArchivePathSet::addEntry(std::string_view path, EntryKind kind) {
  auto [known, added] = paths_.try_emplace(path, Known{path, kind, false});
  if (added) return {};
  Known& met = known->second;
  if (met.entry) return fail(Error::DuplicateArchivePath);
  if (kind != EntryKind::directory) return fail(Error::NonDirectoryArchiveAncestor);
  if (met.spelling != path) return fail(Error::DuplicateArchivePath);
  met.entry = kind;
  return {};
}

Status ArchivePathSet::addFoldersAbove(std::string_view path) {
  // From the nearest folder up; a folder whose own folders were added before ends the walk,
  // so that the entries of one folder cost one look-up each.
  for (std::size_t slash = path.rfind('/'); slash != std::string_view::npos && slash != 0;
       slash = path.rfind('/', slash - 1)) {
    const std::string_view folder = path.substr(0, slash);
    auto [known, added] = paths_.try_emplace(folder, Known{folder, std::nullopt, true});
    if (added) continue;
    Known& met = known->second;
    if (met.entry && *met.entry != EntryKind::directory) return fail(Error::NonDirectoryArchiveAncestor);
    if (met.spelling != folder) return fail(Error::DuplicateArchivePath);
    if (met.foldersAboveAdded) return {};
    met.foldersAboveAdded = true;
  }
  return {};
}

}  // namespace hm
