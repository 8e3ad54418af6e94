#pragma once
// Turning an installed or staged tree back into its archive's exact tar bytes, and
// proving that a tree is exactly what its recipe describes. The tree is reached through
// a folder handle on its top-level folder (the recipe's `root`, possibly renamed, as the
// installer renames it to "app"), one folder at a time, without following links.

#include <cstdint>
#include <string>
#include <string_view>

#include "extractor/archive/byte_stream.h"
#include "extractor/archive/recipe.h"
#include "extractor/foundation/error.h"
#include "extractor/foundation/native_files.h"

namespace hm {

// Writes the archive's bytes, span by span, into `writer`, checking every file's size and
// SHA-256 and the whole stream's SHA-256 on the way. `root` stays the caller's.
// Errors: those of validateRecipe, FileSizeMismatch, FileHashMismatch,
// ArchiveHashMismatch, InvalidCharacter, InvalidRecipe, NotRegularFile and the file
// layer's errors, the writer's errors. On failure the writer has received every byte up
// to the failure; the caller discards it.
// `checkArchiveDigest` false skips hashing the whole stream: only for a recipe whose
// archive digest was computed in this process from the bytes its files were written from,
// where matching file digests already prove the stream's.
Status rebuildArchive(FileSystem& fs, const Recipe& recipe, FileHandle root, ByteWriter& writer,
                      bool checkArchiveDigest = true);

// Proves that the tree below `root` is exactly the recipe's: all content (by a rebuild
// into a discarding sink), the kind of every entry, every symbolic link's target, every
// hard link's identity with its target, no path the recipe does not name (case-sensitive)
// and none missing. Errors: those of rebuildArchive, NonDirectoryArchiveAncestor,
// StagedEntryTypeMismatch, StagedLinkTargetMismatch, StagedHardlinkTargetMismatch,
// InvalidLinkTarget, UnexpectedStagedPath, MissingStagedPath and the file layer's errors.
// `recordedHere`: the recipe was recorded in this process while the tree was unpacked,
// so the archive digest is not computed again (see rebuildArchive).
Status verifyStagedTree(FileSystem& fs, const Recipe& recipe, FileHandle root, bool recordedHere = false);

// SHA-256 of an open regular file of `expectedSize` bytes, as 64 lowercase hex digits.
// FileSizeMismatch when it is not a regular file, has another size or ends early.
Result<std::string> hashOpenFileHex(FileSystem& fs, FileHandle file, std::uint64_t expectedSize);

// a + "/" + b.
Result<std::string> joinArchivePath(std::string_view a, std::string_view b);

}  // namespace hm
