// Discarding an obsolete prepared update and reusing the prepared stage of the requested
// version.

#include "extractor/updates/preparation/earlier_prepared_updates.h"

#include <new>
#include <string>
#include <vector>

#include "extractor/archive/recipe.h"
#include "extractor/foundation/diagnostics.h"
#include "extractor/foundation/json_reader.h"
#include "extractor/foundation/path_rules.h"
#include "extractor/foundation/rooted_access.h"
#include "extractor/foundation/sha256.h"
#include "extractor/foundation/input_byte_rules.h"
#include "extractor/updates/preparation/patch_chain.h"
#include "extractor/updates/preparation/prepare_request.h"
#include "extractor/updates/prepared_update/prepared_update.h"
#include "extractor/updates/preparation/prepared_update_record.h"
#include "extractor/updates/preparation/staged_bundle_checks.h"

namespace hm {
namespace {

// The recipe's bytes must be those the document was written for.
Status checkRecipeDigest(std::string_view recipeBytes, std::string_view expected) {
  if (!isLowerHex(expected, 64)) return fail(Error::InvalidPreparedUpdate);
  HM_TRY_ASSIGN(auto digest, sha256Hex(recipeBytes));
  if (digest != expected) return fail(Error::PreparedRecipeHashMismatch);
  return {};
}

Status discardUnguarded(PrepareContext& context) {
  FileSystem& io = context.fs();
  const PrepareRequest& request = context.req();

  auto bytes = readArchiveDocument(io, context.self_extraction.get(), kPreparedUpdateFileName,
                                   kPreparedUpdateMaxBytes);
  if (!bytes) {
    if (bytes.error() == Error::FileNotFound) return {};
    return fail(bytes.error());
  }
  auto document = parsePreparedUpdate(*bytes);
  if (!document) return {};  // not ours to judge; a successful run replaces it
  const PreparedUpdate& doc = *document;
  if (doc.schema_version != kPreparedUpdateSchemaVersion || !isBuildHash(doc.hash) ||
      doc.hash == request.base_hash || doc.hash == request.hash) {
    return {};
  }

  if (doc.identifier != request.identifier || doc.channel != request.channel ||
      doc.platform != request.platform || doc.arch != request.arch) {
    return fail(Error::InvalidPreparedUpdate);
  }
  auto parent = pathParent(request.app_bundle_path);
  if (!parent) return fail(Error::InvalidUpdatePath);
  const std::string stageName = preparedStageName(context.app_name, doc.hash);
  HM_TRY_ASSIGN(auto recipeName, recipeFileName(doc.hash));
  const std::string expectedStage = joinPath(*parent, stageName);
  const std::string expectedRecipe = joinPath({request.channel_root, "self-extraction", recipeName});
  if (!equalsIgnoringAsciiCase(doc.staging_path, expectedStage) ||
      !equalsIgnoringAsciiCase(doc.recipe_path, expectedRecipe)) {
    return fail(Error::InvalidPreparedUpdate);
  }

  auto stage = io.statAt(context.app_parent.get(), stageName);
  if (!stage && stage.error() != Error::FileNotFound) return fail(stage.error());
  auto recipeBytes = readArchiveDocument(io, context.self_extraction.get(), recipeName,
                                         kRecipeDocumentCap);
  if (!recipeBytes && recipeBytes.error() != Error::FileNotFound) return fail(recipeBytes.error());
  if (!stage || !recipeBytes) {
    // An update whose stage or recipe has gone (removed with a failed application, or by
    // hand) can never be applied: what is left of it goes, and preparation carries on.
    if (stage) {
      if (stage->kind != FileKind::directory) return fail(Error::InvalidUpdateStage);
      HM_TRY(removeTree(io, context.app_parent.get(), stageName));
    }
    if (recipeBytes) HM_TRY(io.remove(context.self_extraction.get(), recipeName));
    return io.remove(context.self_extraction.get(), kPreparedUpdateFileName);
  }
  HM_TRY(checkRecipeDigest(*recipeBytes, doc.recipe_sha256));
  HM_TRY_ASSIGN(auto recipe, parseRecipe(*recipeBytes));

  HM_TRY_ASSIGN(auto staged, inspectStagedBundle(context, stageName, recipe.recipe, true));
  if (staged.hash != doc.hash || staged.version != doc.version) {
    return fail(Error::InvalidPreparedUpdate);
  }

  HM_TRY(removeTree(io, context.app_parent.get(), stageName));
  HM_TRY(io.remove(context.self_extraction.get(), recipeName));
  HM_TRY(io.remove(context.self_extraction.get(), kPreparedUpdateFileName));
  return {};
}

// The first look at an existing document: only its schema version, every other member
// skipped whatever it holds.
Result<std::uint32_t> documentSchemaVersion(std::string_view bytes) {
  HM_TRY_ASSIGN(auto parsed, JsonDocument::parse(bytes, kPreparedUpdateMaxBytes, Error::UpdateDocumentTooLarge));
  JsonValue root = parsed.root();
  if (!root.isObject()) return fail(Error::UnexpectedToken);
  HM_TRY_ASSIGN(auto members, root.members());
  std::optional<std::uint32_t> schema;
  for (JsonMember member : members) {
    if (member.key != "schema_version") continue;
    if (schema) return fail(Error::DuplicateField);
    HM_TRY_ASSIGN(auto value, member.value.asInteger<std::uint32_t>());
    schema = value;
  }
  if (!schema) return fail(Error::MissingField);
  return *schema;
}

Status reuseUnguarded(PrepareContext& context) {
  FileSystem& io = context.fs();
  const PrepareRequest& request = context.req();

  HM_TRY_ASSIGN(auto recipeName, recipeFileName(request.hash));
  HM_TRY_ASSIGN(auto recipeBytes, readArchiveDocument(io, context.self_extraction.get(), recipeName,
                                         kRecipeDocumentCap));

  auto bytes = readArchiveDocument(io, context.self_extraction.get(), kPreparedUpdateFileName,
                                   kPreparedUpdateMaxBytes);
  if (bytes) {
    HM_TRY_ASSIGN(auto schema, documentSchemaVersion(*bytes));
    if (schema == kPreparedUpdateSchemaVersion) {
      HM_TRY_ASSIGN(auto document, parsePreparedUpdate(*bytes));
      if (document.hash == request.hash) {
        HM_TRY(checkRecipeDigest(recipeBytes, document.recipe_sha256));
      }
    }
  } else if (bytes.error() != Error::FileNotFound) {
    return fail(bytes.error());
  }

  HM_TRY_ASSIGN(auto recipe, parseRecipe(recipeBytes));
  HM_TRY_ASSIGN(auto staged, inspectStagedBundle(context, context.prepared_name, recipe.recipe, true));
  HM_TRY(checkStagedTarget(context, staged, recipe.recipe));

  HM_TRY_ASSIGN(auto record, buildPreparedUpdate(context));
  HM_TRY(writePreparedUpdate(io, context.self_extraction.get(), record));

  if (auto pruned = pruneArchiveCache(context); !pruned) warnArchivePruneFailed(pruned.error());
  return {};
}

// The hash a prepared-stage name "<app>.prepared-<hash>" carries, or empty.
std::string_view preparedStageHash(std::string_view name, std::string_view appName) noexcept {
  const std::string_view infix = ".prepared-";
  if (!name.starts_with(appName) || !name.substr(appName.size()).starts_with(infix)) return {};
  std::string_view hash = name.substr(appName.size() + infix.size());
  return isBuildHash(hash) ? hash : std::string_view{};
}

// Only folders are stages; anything else of such a name is left to the checks that refuse
// it.
Status removeOrphan(FileSystem& io, FileHandle parent, const std::string& name) {
  HM_TRY_ASSIGN(auto st, io.statAt(parent, name));
  if (st.kind != FileKind::directory) return {};
  return removeTree(io, parent, name);
}

Status removeOrphansUnguarded(PrepareContext& context) {
  FileSystem& io = context.fs();
  const PrepareRequest& request = context.req();

  std::string described;
  auto bytes = readArchiveDocument(io, context.self_extraction.get(), kPreparedUpdateFileName,
                                   kPreparedUpdateMaxBytes);
  if (bytes) {
    auto document = parsePreparedUpdate(*bytes);
    if (!document) return {};  // what it describes cannot be told: nothing is removed
    described = document->hash;
  } else if (bytes.error() != Error::FileNotFound) {
    return fail(bytes.error());
  }
  // The requested version's stage is reused when its recipe is there to verify it.
  HM_TRY_ASSIGN(auto recipeName, recipeFileName(request.hash));
  auto recipe = io.statAt(context.self_extraction.get(), recipeName);
  const bool requestedReusable = recipe.has_value();

  std::vector<std::string> orphans;
  {
    HM_TRY_ASSIGN(auto folder, openDirectoryOwned(io, context.app_parent.get(), ".", OpenDirOptions{.listing = true}));
    HM_TRY(forEachDirectoryEntry(io, folder.get(), [&](const DirEntry& entry) -> Result<bool> {
      std::string_view hash = preparedStageHash(entry.name, context.app_name);
      if (hash.empty()) return true;
      if (hash == request.hash ? requestedReusable : hash == described) return true;
      orphans.push_back(entry.name);
      return true;
    }));
  }
  for (const std::string& name : orphans) {
    Status removed = removeOrphan(io, context.app_parent.get(), name);
    if (removed) continue;
    // A stage of the requested name that stays in the way blocks this run; any other
    // orphan (a file held open in it, say) only waits for a later run.
    if (name == context.prepared_name) return removed;
    writeErrorDiagnostic("Warning: Could not remove orphaned prepared update stage " + name + ": ",
                         removed.error());
  }
  return {};
}

}  // namespace

Status removeOrphanedPreparedStages(PrepareContext& context) {
  try {
    return removeOrphansUnguarded(context);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Status discardObsoletePreparedUpdate(PrepareContext& context) {
  try {
    return discardUnguarded(context);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Status reusePreparedStage(PrepareContext& context) {
  try {
    return reuseUnguarded(context);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace hm
