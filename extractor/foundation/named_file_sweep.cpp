// Deleting the files of a folder that a name rule picks.

#include "extractor/foundation/named_file_sweep.h"

#include <new>

namespace hm {

Status removeNamedFiles(FileSystem& fs, FileHandle folder,
                        const std::function<bool(std::string_view)>& matches,
                        const std::function<Status(const std::string&, Error)>& failed) {
  try {
    HM_TRY_ASSIGN(auto listing, openDirectoryOwned(fs, folder, ".", OpenDirOptions{.listing = true}));
    return forEachDirectoryEntry(fs, listing.get(), [&](const DirEntry& entry) -> Result<bool> {
      if (entry.kind != FileKind::file || !matches(std::string_view(entry.name))) return true;
      auto st = fs.statAt(folder, entry.name);
      Status removed = st ? Status{} : Status(fail(st.error()));
      if (st && st->kind == FileKind::file) removed = fs.remove(folder, entry.name);
      if (!removed && removed.error() != Error::FileNotFound) {
        HM_TRY(failed(entry.name, removed.error()));
      }
      return true;
    });
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace hm
