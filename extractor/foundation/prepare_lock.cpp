#include "extractor/foundation/prepare_lock.h"

namespace hm {

Result<UniqueFileHandle> acquirePrepareLock(FileSystem& fs, FileHandle channelRoot) {
  return acquirePrepareLock(fs, channelRoot, PrepareLockRules{});
}

Result<UniqueFileHandle> acquirePrepareLock(FileSystem& fs, FileHandle channelRoot,
                                            const PrepareLockRules& rules) {
  auto created = createFileOwned(fs, channelRoot, kPrepareLockFileName,
                                 {.mode = CreateMode::exclusive,
                                  .access = FileAccess::readWrite,
                                  .share = shareAll,
                                  .sequential = false});
  if (!created) {
    if (created.error() != Error::PathAlreadyExists) return fail(created.error());
    created = openFileOwned(fs, channelRoot, kPrepareLockFileName,
                            {.access = rules.openExistingForWrite ? FileAccess::readWrite
                                                                  : FileAccess::read,
                             .share = shareAll,
                             .refuseDirectory = rules.refuseDirectoryOnOpen});
    if (!created) return fail(created.error());
  }
  UniqueFileHandle lock = std::move(*created);
  HM_TRY_ASSIGN(auto st, fs.stat(lock.get()));
  if (st.kind != FileKind::file) return fail(rules.notARegularFile);
  HM_TRY_ASSIGN(auto locked, fs.tryLockExclusive(lock.get()));
  if (!locked) return fail(rules.heldElsewhere);
  return lock;
}

}  // namespace hm
