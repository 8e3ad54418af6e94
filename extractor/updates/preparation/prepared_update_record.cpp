#include "extractor/updates/preparation/prepared_update_record.h"

#include <new>

#include "extractor/archive/archive_rebuild.h"
#include "extractor/foundation/rooted_access.h"

namespace hm {

Result<PreparedUpdate> buildPreparedUpdate(const PrepareContext& context) {
  try {
    FileSystem& io = context.fs();
    HM_TRY_ASSIGN(auto file, openArchiveFile(io, context.self_extraction.get(), context.recipe_name));
    HM_TRY_ASSIGN(auto stat, io.stat(file.get()));
    if (stat.size > kPreparedRecipeMaxBytes) return fail(Error::RecipeTooLarge);
    HM_TRY_ASSIGN(auto digest, hashOpenFileHex(io, file.get(), stat.size));
    return buildPreparedUpdate(context, std::move(digest));
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Result<PreparedUpdate> buildPreparedUpdate(const PrepareContext& context, std::string recipeSha256) {
  try {
    const PrepareRequest& request = context.req();
    PreparedUpdate record;
    record.schema_version = kPreparedUpdateSchemaVersion;
    record.identifier = request.identifier;
    record.channel = request.channel;
    record.platform = request.platform;
    record.arch = request.arch;
    record.version = request.version;
    record.hash = request.hash;
    record.staging_path = context.prepared_path;
    record.recipe_path = context.recipe_path;
    record.recipe_sha256 = std::move(recipeSha256);
    record.artifact_file = request.artifact_file;
    return record;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace hm
