// Discarding an obsolete prepared update and reusing the prepared stage of the requested
// version.

#include "extractor/updates/preparation/earlier_prepared_updates.h"

#include <new>
#include <optional>
#include <string>
#include <vector>

#include "extractor/archive/recipe.h"
#include "extractor/foundation/diagnostics.h"
#include "extractor/foundation/json_reader.h"
#include "extractor/foundation/path_rules.h"
#include "extractor/foundation/rooted_access.h"
#include "extractor/foundation/sha256.h"
#include "extractor/foundation/input_byte_rules.h"
#include "extractor/foundation/named_file_sweep.h"
#include "extractor/updates/preparation/patch_chain.h"
#include "extractor/updates/preparation/prepare_request.h"
#include "extractor/updates/prepared_update/prepared_update.h"
#include "extractor/updates/prepared_update/prepared_update_removal.h"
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

// A prepared stage that is to be discarded because it does not hold up is named, so that
// what was thrown away (and is then fetched again) shows.
void warnDiscardingUnverifiedStage(std::string_view stageName, Error error) noexcept {
  try {
    writeErrorDiagnostic("Warning: Discarding prepared update stage " + std::string(stageName) +
                             " that failed verification: ",
                         error);
  } catch (...) {
  }
}

// The obsolete update's parts hold together: its recipe is the one the document was
// written for, and its stage is exactly that recipe's tree, of the document's build.
Status verifyObsoleteUpdate(PrepareContext& context, const PreparedUpdate& doc,
                            std::string_view stageName, std::string_view recipeName) {
  HM_TRY_ASSIGN(auto recipeBytes, readArchiveDocument(context.fs(), context.self_extraction.get(),
                                                      recipeName, kRecipeDocumentCap));
  HM_TRY(checkRecipeDigest(recipeBytes, doc.recipe_sha256));
  HM_TRY_ASSIGN(auto recipe, parseRecipe(recipeBytes));
  HM_TRY_ASSIGN(auto staged, inspectStagedBundle(context, stageName, recipe.recipe, true));
  if (staged.hash != doc.hash || staged.version != doc.version) {
    return fail(Error::InvalidPreparedUpdate);
  }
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

  // Only a document of this install, naming the places its hash implies, is acted on.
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

  // The update goes whatever its parts are worth: one that does not hold up (a removal
  // cut short left its stage with files missing, say) can never be applied either, and
  // must not stop every later preparation. Only an existing stage is worth a warning.
  auto stage = io.statAt(context.app_parent.get(), stageName);
  if (!stage && stage.error() != Error::FileNotFound) return fail(stage.error());
  if (stage) {
    Status verified = verifyObsoleteUpdate(context, doc, stageName, recipeName);
    if (!verified) {
      if (verified.error() == Error::OutOfMemory) return verified;
      warnDiscardingUnverifiedStage(stageName, verified.error());
    }
  }
  return removePreparedUpdate(io, PreparedUpdateParts{.selfExtraction = context.self_extraction.get(),
                                                      .document = true,
                                                      .recipe = recipeName,
                                                      .stageParent = context.app_parent.get(),
                                                      .stage = stageName});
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

// The requested version's stage holds up: its recipe is the one the document describing
// it was written for (when one does), and the stage is exactly that recipe's tree, of the
// requested build. Returns the recipe.
Result<ParsedRecipe> verifyReusableStage(PrepareContext& context, std::string_view recipeName,
                                         const std::optional<std::string>& documentDigest) {
  HM_TRY_ASSIGN(auto recipeBytes, readArchiveDocument(context.fs(), context.self_extraction.get(),
                                                      recipeName, kRecipeDocumentCap));
  if (documentDigest) HM_TRY(checkRecipeDigest(recipeBytes, *documentDigest));
  HM_TRY_ASSIGN(auto recipe, parseRecipe(recipeBytes));
  HM_TRY_ASSIGN(auto staged, inspectStagedBundle(context, context.prepared_name, recipe.recipe, true));
  HM_TRY(checkStagedTarget(context, staged, recipe.recipe));
  return recipe;
}

Result<PreparedStageReuse> reuseUnguarded(PrepareContext& context) {
  FileSystem& io = context.fs();
  const PrepareRequest& request = context.req();
  HM_TRY_ASSIGN(auto recipeName, recipeFileName(request.hash));

  // A document that is not one stops the run; one of schema 2 that describes this hash
  // brings the digest its recipe must have.
  std::optional<std::string> documentDigest;
  auto bytes = readArchiveDocument(io, context.self_extraction.get(), kPreparedUpdateFileName,
                                   kPreparedUpdateMaxBytes);
  if (bytes) {
    HM_TRY_ASSIGN(auto schema, documentSchemaVersion(*bytes));
    if (schema == kPreparedUpdateSchemaVersion) {
      HM_TRY_ASSIGN(auto document, parsePreparedUpdate(*bytes));
      if (document.hash == request.hash) documentDigest = std::move(document.recipe_sha256);
    }
  } else if (bytes.error() != Error::FileNotFound) {
    return fail(bytes.error());
  }

  auto verified = verifyReusableStage(context, recipeName, documentDigest);
  if (!verified) {
    if (verified.error() == Error::OutOfMemory) return fail(verified.error());
    // A stage that fails once fails on every run: it goes, with what describes it, and the
    // version is prepared afresh. The installed version's recipe stays whatever happens.
    warnDiscardingUnverifiedStage(context.prepared_name, verified.error());
    std::optional<std::string_view> recipe;
    if (request.hash != request.base_hash) recipe = recipeName;
    HM_TRY(removePreparedUpdate(io, PreparedUpdateParts{.selfExtraction = context.self_extraction.get(),
                                                        .document = documentDigest.has_value(),
                                                        .recipe = recipe,
                                                        .stageParent = context.app_parent.get(),
                                                        .stage = context.prepared_name}));
    return PreparedStageReuse::discarded;
  }

  HM_TRY_ASSIGN(auto record, buildPreparedUpdate(context));
  HM_TRY(writePreparedUpdate(io, context.self_extraction.get(), record));

  if (auto pruned = pruneArchiveCache(context); !pruned) warnArchivePruneFailed(pruned.error());
  return PreparedStageReuse::reused;
}

// Only folders are stages; anything else of such a name is left to the checks that refuse
// it. The document goes first when it describes the orphan.
Status removeOrphan(PrepareContext& context, const std::string& name, bool described) {
  HM_TRY_ASSIGN(auto st, context.fs().statAt(context.app_parent.get(), name));
  if (st.kind != FileKind::directory) return {};
  return removePreparedUpdate(context.fs(), PreparedUpdateParts{.selfExtraction = context.self_extraction.get(),
                                                                .document = described,
                                                                .stageParent = context.app_parent.get(),
                                                                .stage = name});
}

// "<hash>.recipe.json" with a build hash: the recipe of one version.
std::string_view recipeHash(std::string_view name) noexcept {
  constexpr std::string_view suffix = ".recipe.json";
  if (!name.ends_with(suffix)) return {};
  std::string_view hash = name.substr(0, name.size() - suffix.size());
  return isBuildHash(hash) ? hash : std::string_view{};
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
  // The requested version's stage is reused when its recipe is there to verify it; the
  // stage a document describes waits for its application, unless it is the installed
  // version's, whose build is "app" itself by now.
  HM_TRY_ASSIGN(auto recipeName, recipeFileName(request.hash));
  auto recipe = io.statAt(context.self_extraction.get(), recipeName);
  const bool requestedReusable = recipe.has_value();
  const auto kept = [&](std::string_view hash) {
    if (hash == request.hash) return requestedReusable;
    return hash == described && hash != request.base_hash;
  };

  std::vector<std::string> orphans;
  {
    HM_TRY_ASSIGN(auto folder, openDirectoryOwned(io, context.app_parent.get(), ".", OpenDirOptions{.listing = true}));
    HM_TRY(forEachDirectoryEntry(io, folder.get(), [&](const DirEntry& entry) -> Result<bool> {
      std::string_view hash = preparedStageHash(entry.name, context.app_name);
      if (hash.empty()) return true;
      if (kept(hash)) {
        // An empty one is what a cut leaves once its build has moved into "app", or once a
        // removal has emptied it: it holds no build, whatever points at it.
        HM_TRY_ASSIGN(bool empty, isEmptyDirectory(io, context.app_parent.get(), entry.name));
        if (!empty) return true;
      }
      orphans.push_back(entry.name);
      return true;
    }));
  }
  for (const std::string& name : orphans) {
    Status removed = removeOrphan(context, name, preparedStageHash(name, context.app_name) == described);
    if (removed) continue;
    // A stage of the requested name that stays in the way blocks this run; any other
    // orphan (a file held open in it, say) only waits for a later run.
    if (name == context.prepared_name) return removed;
    writeErrorDiagnostic("Warning: Could not remove orphaned prepared update stage " + name + ": ",
                         removed.error());
  }

  // Recipes of no version in use: neither the installed, nor the requested, nor the one
  // the document describes (left when a removal of a prepared update was cut short).
  return removeNamedFiles(
      io, context.self_extraction.get(),
      [&](std::string_view name) {
        std::string_view hash = recipeHash(name);
        return !hash.empty() && hash != request.base_hash && hash != request.hash && hash != described;
      },
      [](const std::string& name, Error error) -> Status {
        writeErrorDiagnostic("Warning: Could not remove orphaned update recipe " + name + ": ", error);
        return {};
      });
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

Result<PreparedStageReuse> reusePreparedStage(PrepareContext& context) {
  try {
    return reuseUnguarded(context);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace hm
