#pragma once
// The full route of update preparation: the downloaded Zstandard stream is decoded and its
// tar unpacked into the open stage folder as it arrives (unpackIntoStage,
// stage_unpack.h), recording the recipe; the archive itself is never stored.

#include <optional>

#include "extractor/archive/byte_stream.h"
#include "extractor/archive/recipe.h"
#include "extractor/foundation/error.h"
#include "extractor/foundation/native_files.h"
#include "extractor/updates/preparation/prepare_context.h"

namespace hm {

struct FullArchiveConsumer {
  PrepareContext* context = nullptr;
  FileHandle stage{};                  // the open stage folder (borrowed)
  std::optional<ParsedRecipe> recipe;  // filled in by the consumer
};

// The body consumer of the full-archive download. The tar is read through a limit of
// 16 GiB + 1 bytes and must be exactly `tar_size` bytes when the request gives one.
// Places the recorded recipe in `consumer.recipe`, also when the result is
// UpdateArchiveTooLarge. Errors: the decoder's (MalformedZstdStream, ZstdWindowTooLarge,
// UnexpectedEndOfStream ...) in preference to the tar reader's, UpdateArchiveTooLarge,
// OutOfMemory.
Status streamFullArchiveIntoStage(FullArchiveConsumer& consumer, ByteReader& body);

}  // namespace hm
