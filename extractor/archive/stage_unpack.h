#pragma once
// The one unpack of a Zstandard-compressed tar stream into a stage folder: the stream is
// decoded, its tar unpacked below the stage while the recipe is recorded, and the recipe,
// when asked for, written into the stage. The installer (its package's archive) and update
// preparation (a downloaded full archive) both unpack this way.

#include <cstdint>
#include <optional>
#include <string_view>

#include "extractor/archive/byte_stream.h"
#include "extractor/archive/recipe.h"
#include "extractor/foundation/error.h"
#include "extractor/foundation/native_files.h"

namespace hm {

struct StageUnpackOptions {
  // The tar must be exactly this long (see extractArchiveRecordingRecipe); without it the
  // decoded stream is read to its end.
  std::optional<std::uint64_t> expectedTarSize;
  // Reading of the decoded tar stops after this many bytes as if the stream had ended
  // there, so that an archive too long for it fails in the tar reader rather than being
  // read without end.
  std::optional<std::uint64_t> tarLimit;
  // Where the recorded recipe is written (writeRecipeFile), an archive-style path below
  // the stage; none: the recipe is only returned.
  std::optional<std::string_view> recipePath;
};

// Decodes `compressed` (frames may declare a window of at most 8 MiB; a frame's content
// checksum is verified when it carries one) and unpacks the tar below `stage`, which must
// not hold the archive's top-level folder yet; then writes the recipe when asked to and
// returns it. `stage` stays the caller's; every other handle the unpack opens is closed
// before it returns. Errors: the decoder's (MalformedZstdStream, ZstdWindowTooLarge,
// ZstdChecksumMismatch, UnexpectedEndOfStream ...) in preference to the tar reader's when
// both fail, the tar reader's, writeRecipeFile's, OutOfMemory. The decoder hands the tar
// reader the same bytes before the same failure however `compressed` gives its bytes, so
// the outcome does not depend on how a download arrives. On failure what was unpacked
// stays below the stage for the caller to discard.
Result<ParsedRecipe> unpackIntoStage(FileSystem& fs, ByteReader& compressed, FileHandle stage,
                                     const StageUnpackOptions& options);

}  // namespace hm
