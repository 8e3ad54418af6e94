// The prepared-update document an earlier run left, read once; discarding an obsolete
// prepared update, removing the stages and recipes nothing takes up, and reusing the
// prepared stage of the requested version.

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

// The SHA-256 of a recipe's bytes, which must be the `expected` one a document was written
// for, when there is one.
Result<std::string> recipeDigest(std::string_view recipeBytes,
                                 std::optional<std::string_view> expected) {
  if (expected && !isLowerHex(*expected, 64)) return fail(Error::InvalidPreparedUpdate);
  HM_TRY_ASSIGN(auto digest, sha256Hex(recipeBytes));
  if (expected && digest != *expected) return fail(Error::PreparedRecipeHashMismatch);
  return digest;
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

// Whether the prepared-update document is no longer in "self-extraction".
bool documentGone(PrepareContext& context) {
  auto st = context.fs().statAt(context.self_extraction.get(), kPreparedUpdateFileName);
  return !st && st.error() == Error::FileNotFound;
}

// Removes one prepared update in the one order, and takes the document from the context
// once it is gone. A removal that fails part way may have come past the document or not;
// one still there holds what was read, since every writer of "self-extraction" holds the
// prepare lock this run holds.
Status removeEarlierUpdate(PrepareContext& context, const PreparedUpdateParts& parts) {
  Status removed = removePreparedUpdate(context.fs(), parts);
  if (parts.document && (removed || documentGone(context))) context.earlier_document.reset();
  return removed;
}

// The strict reading of the document the run found, when it found one that reads.
const PreparedUpdate* earlierDocument(const PrepareContext& context) noexcept {
  if (!context.earlier_document || !context.earlier_document->parsed) return nullptr;
  return &*context.earlier_document->parsed;
}

// The parts of an obsolete update, as its hash names them.
struct ObsoleteParts {
  std::string stage;
  std::string recipe;
};

// The document describes an obsolete update of this install, naming the places its hash
// implies; only then is it acted on.
Result<ObsoleteParts> obsoleteUpdateParts(const PrepareContext& context, const PreparedUpdate& doc) {
  const PrepareRequest& request = context.req();
  if (doc.identifier != request.identifier || doc.channel != request.channel ||
      doc.platform != request.platform || doc.arch != request.arch) {
    return fail(Error::InvalidPreparedUpdate);
  }
  ObsoleteParts parts{.stage = preparedStageName(context.app_name, doc.hash), .recipe = {}};
  HM_TRY_ASSIGN(parts.recipe, recipeFileName(doc.hash));
  const std::string expectedStage = joinPath(context.app_parent_path, parts.stage);
  const std::string expectedRecipe = joinPath(context.self_extraction_path, parts.recipe);
  if (!equalsIgnoringAsciiCase(doc.staging_path, expectedStage) ||
      !equalsIgnoringAsciiCase(doc.recipe_path, expectedRecipe)) {
    return fail(Error::InvalidPreparedUpdate);
  }
  return parts;
}

// The obsolete update's parts hold together: its recipe is the one the document was
// written for, and its stage is exactly that recipe's tree, of the document's build.
Status verifyObsoleteUpdate(PrepareContext& context, const PreparedUpdate& doc,
                            const ObsoleteParts& parts) {
  HM_TRY_ASSIGN(auto recipeBytes, readRecipeDocument(context, parts.recipe));
  HM_TRY(recipeDigest(recipeBytes, doc.recipe_sha256));
  HM_TRY_ASSIGN(auto recipe, parseRecipe(recipeBytes));
  HM_TRY_ASSIGN(auto staged, inspectStagedBundle(context, parts.stage, recipe.recipe, true));
  if (staged.hash != doc.hash || staged.version != doc.version) {
    return fail(Error::InvalidPreparedUpdate);
  }
  return {};
}

// The update goes whatever its parts are worth: one that does not hold up (a removal cut
// short left its stage with files missing, say) can never be applied either, and must not
// stop every later preparation. Only an existing stage is worth a warning.
Status warnIfObsoleteStageFails(PrepareContext& context, const PreparedUpdate& doc,
                                const ObsoleteParts& parts) {
  auto stage = context.fs().statAt(context.app_parent.get(), parts.stage);
  if (!stage) {
    if (stage.error() == Error::FileNotFound) return {};
    return fail(stage.error());
  }
  Status verified = verifyObsoleteUpdate(context, doc, parts);
  if (!verified) {
    if (verified.error() == Error::OutOfMemory) return verified;
    warnDiscardingUnverifiedStage(parts.stage, verified.error());
  }
  return {};
}

Status discardUnguarded(PrepareContext& context) {
  const PrepareRequest& request = context.req();
  // A document the strict reader refuses is not ours to judge; a successful run replaces it.
  const PreparedUpdate* doc = earlierDocument(context);
  if (doc == nullptr || doc->schema_version != kPreparedUpdateSchemaVersion ||
      !isBuildHash(doc->hash) || doc->hash == request.base_hash || doc->hash == request.hash) {
    return {};
  }
  HM_TRY_ASSIGN(auto parts, obsoleteUpdateParts(context, *doc));
  HM_TRY(warnIfObsoleteStageFails(context, *doc, parts));
  return removeEarlierUpdate(context, PreparedUpdateParts{.selfExtraction = context.self_extraction.get(),
                                                          .document = true,
                                                          .recipe = parts.recipe,
                                                          .stageParent = context.app_parent.get(),
                                                          .stage = parts.stage});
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

// A document that is not one stops the run; one of schema 2 that describes the requested
// hash brings the digest its recipe must have.
Result<std::optional<std::string>> requestedRecipeDigest(const PrepareContext& context) {
  if (!context.earlier_document) return std::optional<std::string>{};
  const EarlierPreparedDocument& earlier = *context.earlier_document;
  HM_TRY_ASSIGN(auto schema, documentSchemaVersion(earlier.bytes));
  if (schema != kPreparedUpdateSchemaVersion) return std::optional<std::string>{};
  if (!earlier.parsed) return fail(earlier.parsed.error());
  if (earlier.parsed->hash != context.req().hash) return std::optional<std::string>{};
  return std::optional<std::string>(earlier.parsed->recipe_sha256);
}

// The requested version's stage holds up: its recipe is the one the document describing
// it was written for (when one does), and the stage is exactly that recipe's tree, of the
// requested build. Returns the recipe's digest.
Result<std::string> verifyReusableStage(PrepareContext& context,
                                        const std::optional<std::string>& documentDigest) {
  HM_TRY_ASSIGN(auto recipeBytes, readRecipeDocument(context, context.recipe_name));
  HM_TRY_ASSIGN(auto digest, recipeDigest(recipeBytes, documentDigest));
  HM_TRY_ASSIGN(auto recipe, parseRecipe(recipeBytes));
  HM_TRY_ASSIGN(auto staged, inspectStagedBundle(context, context.prepared_name, recipe.recipe, true));
  HM_TRY(checkStagedTarget(context, staged, recipe.recipe));
  return digest;
}

Result<PreparedStageReuse> reuseUnguarded(PrepareContext& context) {
  FileSystem& io = context.fs();
  const PrepareRequest& request = context.req();
  HM_TRY_ASSIGN(auto documentDigest, requestedRecipeDigest(context));

  auto verified = verifyReusableStage(context, documentDigest);
  if (!verified) {
    if (verified.error() == Error::OutOfMemory) return fail(verified.error());
    // A stage that fails once fails on every run: it goes, with what describes it, and the
    // version is prepared afresh. The installed version's recipe stays whatever happens.
    warnDiscardingUnverifiedStage(context.prepared_name, verified.error());
    std::optional<std::string_view> recipe;
    if (request.hash != request.base_hash) recipe = context.recipe_name;
    HM_TRY(removeEarlierUpdate(context, PreparedUpdateParts{.selfExtraction = context.self_extraction.get(),
                                                            .document = documentDigest.has_value(),
                                                            .recipe = recipe,
                                                            .stageParent = context.app_parent.get(),
                                                            .stage = context.prepared_name}));
    return PreparedStageReuse::discarded;
  }

  HM_TRY_ASSIGN(auto record, buildPreparedUpdate(context, std::move(*verified)));
  HM_TRY(writePreparedUpdate(io, context.self_extraction.get(), record));

  if (auto pruned = pruneArchiveCache(context); !pruned) warnArchivePruneFailed(pruned.error());
  return PreparedStageReuse::reused;
}

// Only folders are stages; anything else of such a name is left to the checks that refuse
// it. The document goes first when it describes the orphan.
Status removeOrphan(PrepareContext& context, const std::string& name, bool described) {
  HM_TRY_ASSIGN(auto st, context.fs().statAt(context.app_parent.get(), name));
  if (st.kind != FileKind::directory) return {};
  return removeEarlierUpdate(context, PreparedUpdateParts{.selfExtraction = context.self_extraction.get(),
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

// The prepared stages beside "app" that nothing will take up, `described` being the hash of
// the update the document describes (empty when there is none).
Result<std::vector<std::string>> findOrphanedStages(PrepareContext& context, std::string_view described) {
  FileSystem& io = context.fs();
  const PrepareRequest& request = context.req();
  // The requested version's stage is reused when its recipe is there to verify it; the
  // stage a document describes waits for its application, unless it is the installed
  // version's, whose build is "app" itself by now.
  const bool requestedReusable = io.statAt(context.self_extraction.get(), context.recipe_name).has_value();
  const auto kept = [&](std::string_view hash) {
    if (hash == request.hash) return requestedReusable;
    return hash == described && hash != request.base_hash;
  };

  std::vector<std::string> orphans;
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
  return orphans;
}

Status removeOrphanedStages(PrepareContext& context, const std::vector<std::string>& orphans,
                            std::string_view described) {
  for (const std::string& name : orphans) {
    Status removed = removeOrphan(context, name, preparedStageHash(name, context.app_name) == described);
    if (removed) continue;
    // A stage of the requested name that stays in the way blocks this run; any other
    // orphan (a file held open in it, say) only waits for a later run.
    if (name == context.prepared_name) return removed;
    writeErrorDiagnostic("Warning: Could not remove orphaned prepared update stage " + name + ": ",
                         removed.error());
  }
  return {};
}

// Recipes of no version in use: neither the installed, nor the requested, nor the one the
// document describes (left when a removal of a prepared update was cut short).
Status removeOrphanedRecipes(PrepareContext& context, std::string_view described) {
  const PrepareRequest& request = context.req();
  return removeNamedFiles(
      context.fs(), context.self_extraction.get(),
      [&](std::string_view name) {
        std::string_view hash = recipeHash(name);
        return !hash.empty() && hash != request.base_hash && hash != request.hash && hash != described;
      },
      [](const std::string& name, Error error) -> Status {
        writeErrorDiagnostic("Warning: Could not remove orphaned update recipe " + name + ": ", error);
        return {};
      });
}

Status removeOrphansUnguarded(PrepareContext& context) {
  // What a document that does not read describes cannot be told: nothing is removed.
  if (context.earlier_document && !context.earlier_document->parsed) return {};
  const PreparedUpdate* doc = earlierDocument(context);
  // A copy: the removal of the stage the document describes takes the document away.
  const std::string described = doc != nullptr ? doc->hash : std::string();
  HM_TRY_ASSIGN(auto orphans, findOrphanedStages(context, described));
  HM_TRY(removeOrphanedStages(context, orphans, described));
  return removeOrphanedRecipes(context, described);
}

}  // namespace

Status readEarlierPreparedUpdate(PrepareContext& context) {
  try {
    auto bytes = readArchiveDocument(context.fs(), context.self_extraction.get(), kPreparedUpdateFileName,
                                     kPreparedUpdateMaxBytes);
    if (!bytes) {
      if (bytes.error() == Error::FileNotFound) return {};
      return fail(bytes.error());
    }
    auto parsed = parsePreparedUpdate(*bytes);
    context.earlier_document = EarlierPreparedDocument{.bytes = std::move(*bytes), .parsed = std::move(parsed)};
    return {};
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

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
