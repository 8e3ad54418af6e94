#pragma once
// Reads an application archive (an uncompressed tar stream) exactly once, front to back,
// recording the Recipe that rebuilds its bytes, and optionally unpacking it below a
// destination folder. Accepted: POSIX ustar headers, pax extended headers ('x' per entry,
// 'g' global), GNU long names ('L') and long link names ('K'); exactly one top-level
// folder; regular files, folders, symbolic links and hard links. Every entry is reached
// one folder handle at a time below the top-level folder, created exclusively, and no
// link is ever followed; links are made only after the whole archive has been read and
// its recipe validated (archive_links.h).

#include <cstdint>
#include <optional>

#include "extractor/archive/byte_stream.h"
#include "extractor/archive/recipe.h"
#include "extractor/foundation/error.h"
#include "extractor/foundation/native_files.h"

namespace hm {

// Where an extraction unpacks to. The extraction creates the archive's top-level folder
// below `destination` (it must not exist yet) and keeps it open in `root`, which closes it
// when the target goes, whether the call succeeded or not.
struct ExtractionTarget {
  FileSystem* fs = nullptr;
  FileHandle destination{};
  UniqueFileHandle root{};
};

// Reads the archive from `reader` and returns its recorded recipe.
// - `expectedSize`: when given, the stream must be exactly that long (a multiple of 512,
//   at least 1024); reading stops there. With a target, a byte beyond it is refused.
//   Without it, zero blocks after the end of the archive are read to the end of the
//   stream.
// - `target`: when absent, nothing is written anywhere (recording only).
// Errors: InvalidTarSize, TruncatedTar, InvalidTarTrailer, InvalidTarNumber, Overflow,
// InvalidTarChecksum, TarExtensionTooLarge, InvalidPaxRecord, UnsupportedTarType,
// MultipleArchiveRoots, InvalidArchiveRoot, TooManyArchiveEntries, InvalidArchivePath,
// InvalidLinkTarget, RecipeTooLarge, ReadFailed, DuplicateArchivePath and
// NonDirectoryArchiveAncestor (an entry whose path, or a folder above it, names on Windows
// the file or folder of an earlier one: refused before anything of it is written), the
// errors of validateRecipe and of the link creation, and file-system errors
// (PathAlreadyExists, NotDir, AccessDenied, ...).
// A hard link's target name is read as entry names are (a leading "./" dropped).
// On failure what was already created stays below the destination for the caller to
// discard. Hashing, and writing, flushing and closing files, run on helper threads of
// the call (so `target->fs` must be usable from any thread, as the native one is); every
// file has been flushed and closed before the call returns.
// Callers feeding a decoder: the extractor reads headers 512 bytes at a time, so a
// BufferedByteReader (file_streams.h) in front of a slow source pays off.
Result<ParsedRecipe> extractArchiveRecordingRecipe(ByteReader& reader,
                                                   std::optional<std::uint64_t> expectedSize,
                                                   ExtractionTarget* target);

}  // namespace hm
