/*
 * Sets up an installed app, its recipe, a canned server and a matching update request, all in
 * memory. A test changes these after construction and then either runs the whole update with
 * prepare() or takes a context from direct() to call a single step. Archives are rebuilt from
 * version and hash whenever they are needed, so patches, server answers and expected results agree
 * without being stored.
 */
#include "tests/updates/preparation/preparation_fixture.h"

#include "extractor/archive/recipe_file.h"
#include "extractor/archive/tar_extractor.h"
#include "extractor/foundation/sha256.h"
#include "extractor/updates/preparation/prepare_request.h"
#include "extractor/updates/preparation/update_preparation.h"
#include "tests/support/tar_builder.h"
#include "tests/updates/patch_writer.h"

namespace hm::test {

using namespace prep;
using Json = nlohmann::ordered_json;

// Both ends of a patch get their version here. A build that is neither base nor target, such as
// ccc333, becomes 1.0.ccc333.
std::string versionOf(std::string_view hash) {
  if (hash == kBaseHash) return "1.0.0";
  if (hash == kTargetHash) return "1.1.0";
  return "1.0." + std::string(hash);
}

// The same arguments must give the same bytes. In a chain, ccc333 is built once as the end of one
// patch and again as the start of the next, and a difference would break the second patch.
std::string bundleTar(std::string_view version, std::string_view hash, std::string_view baseUrl,
                      std::string_view payload, std::string_view extraEntries) {
  // The ordered JSON type keeps the keys in this order, so the text and with it the archive's
  // bytes stay stable.
  Json metadata = {{"identifier", std::string(kIdentifier)}, {"channel", "canary"},
                   {"version", std::string(version)},        {"hash", std::string(hash)},
                   {"name", "Notes"},                        {"displayName", "Notes " + std::string(version)},
                   {"baseUrl", std::string(baseUrl)}};
  TarBuilder tar;
  tar.dir("Notes-canary/").dir("Notes-canary/Resources/");
  tar.file("Notes-canary/Resources/version.json", metadata.dump());
  tar.file("Notes-canary/Resources/uninstall", "MZ uninstall", 0755);
  tar.dir("Notes-canary/bin/").file("Notes-canary/bin/launcher.exe", "MZ launcher", 0755);
  tar.file("Notes-canary/main.js", payload);
  // Extra entries go in unchanged before the end of the archive, so a test can add ones the
  // builder would not write.
  tar.raw(extraEntries).end();
  return tar.bytes();
}

namespace {

// Unpacks `tar` below the folder `destinationPath` and returns its recipe.
ParsedRecipe unpack(MemoryFileSystem& fs, const std::string& destinationPath, const std::string& tar) {
  auto destination = openDirectoryOwned(fs, FileHandle{}, destinationPath);
  EXPECT_TRUE(destination) << outcomeOf(destination);
  MemoryReader reader(tar);
  ExtractionTarget target{.fs = &fs, .destination = destination->get()};
  auto recorded = extractArchiveRecordingRecipe(reader, std::nullopt, &target);
  EXPECT_TRUE(recorded) << outcomeOf(recorded);
  // On failure an empty recipe is returned, so the test goes on with the failure already recorded
  // instead of reading a missing value.
  return recorded ? std::move(*recorded) : ParsedRecipe{};
}

void writeRecipe(MemoryFileSystem& fs, std::string_view hash, const Recipe& recipe) {
  auto folder = openDirectoryOwned(fs, FileHandle{}, kSelfExtraction);
  ASSERT_TRUE(folder);
  ASSERT_TRUE(writeRecipeFile(fs, folder->get(), std::string(hash) + ".recipe.json", recipe));
}

}  // namespace

// Installs the base version the way an update finds it: unpacked, renamed and with its recipe in
// the cache folder.
PreparationFixture::PreparationFixture() {
  fs.addDirectory(kChannelRoot);
  fs.addDirectory(kSelfExtraction);
  // Kept as a member because keepOnlyCachedTar later stores the same bytes as the cached tar.
  installedTar = tar(versionOf(kBaseHash), kBaseHash);
  ParsedRecipe recipe = unpack(fs, kChannelRoot, installedTar);
  auto root = openDirectoryOwned(fs, FileHandle{}, kChannelRoot);
  // The archive's top folder is Notes-canary, while the installed app lives in "app". The recipe
  // was recorded before the rename and describes the archive's layout.
  EXPECT_TRUE(fs.rename(root->get(), "Notes-canary", root->get(), "app", false));
  root->reset();
  writeRecipe(fs, kBaseHash, recipe.recipe);

  // A complete request without tar_size and tar_sha256; tests that need these add them before the
  // request is parsed.
  request = {{"schema_version", 1},
             {"transaction_id", std::string(kTransaction)},
             {"identifier", std::string(kIdentifier)},
             {"channel", "canary"},
             {"version", versionOf(kTargetHash)},
             {"platform", "win"},
             {"arch", "x64"},
             {"hash", std::string(kTargetHash)},
             {"base_hash", std::string(kBaseHash)},
             {"base_url", server.url("/notes")},
             {"channel_root", kChannelRoot},
             {"app_bundle_path", kAppDir},
             {"artifact_file", "canary-win-x64-1.1.0.tar.zst"}};
}

// Replaces the recipe with the tar it was made from. It needs the recipe to be there, so it works
// once per fixture.
void PreparationFixture::keepOnlyCachedTar() {
  auto folder = openDirectoryOwned(fs, FileHandle{}, kSelfExtraction);
  ASSERT_TRUE(fs.remove(folder->get(), std::string(kBaseHash) + ".recipe.json"));
  fs.addFile(kSelfExtraction + "\\" + std::string(kBaseHash) + ".tar", installedTar);
}

// The name holds just the starting hash, so a build has one patch path, and where the patch leads
// shows only in its content.
std::string PreparationFixture::patchPath(std::string_view fromHash) const {
  return "/notes/canary-win-x64-" + std::string(fromHash) + ".patch";
}

void PreparationFixture::servePatch(std::string_view fromHash, std::string_view toHash) {
  servePatchBytes(fromHash, diffPatch(tar(versionOf(fromHash), fromHash), tar(versionOf(toHash), toHash)));
}

// Takes the bytes as they are, which lets tests serve something that is no patch at all.
void PreparationFixture::servePatchBytes(std::string_view fromHash, std::string patch) {
  server.respond(patchPath(fromHash), CannedResponse{.body = std::move(patch)});
}

void PreparationFixture::serveFullArchive(const std::string& tar) {
  // The path is fixed to version 1.1.0 and has to match base_url and artifact_file in the request.
  // The parameter hides the member function tar here.
  server.respond("/notes/canary-win-x64-1.1.0.tar.zst", CannedResponse{.body = zstdFrame(tar)});
}

void PreparationFixture::serveFullArchive() {
  serveFullArchive(tar(versionOf(kTargetHash), kTargetHash));
}

std::vector<std::string> PreparationFixture::requestedPaths() {
  std::vector<std::string> paths;
  // Without a question mark, find returns npos and the whole target is kept.
  for (const RecordedRequest& r : server.requests()) paths.push_back(r.target.substr(0, r.target.find('?')));
  return paths;
}

std::string PreparationFixture::prepare() {
  // The request is written at the time of the call, so earlier changes to it take effect.
  fs.addFile(kRequestPath, request.dump());
  Status outcome = prepareUpdate(fs, environment, kRequestPath);
  // Checked for failed runs too, so an early return that leaks a handle is noticed.
  EXPECT_EQ(fs.openHandleCount(), 0u) << "every handle of the run is closed";
  return outcomeOf(outcome);
}

std::unique_ptr<PreparationFixture::Direct> PreparationFixture::direct() {
  auto made = std::make_unique<Direct>();
  auto parsedRequest = parsePrepareRequest(request.dump());
  EXPECT_TRUE(parsedRequest) << outcomeOf(parsedRequest);
  // The request is moved to its final place on the heap before the context is made from it, so its
  // address stays the same when the result is passed on.
  made->request = std::move(*parsedRequest);
  auto self = openDirectoryOwned(fs, FileHandle{}, kSelfExtraction);
  auto parent = openDirectoryOwned(fs, FileHandle{}, kChannelRoot);
  EXPECT_TRUE(self && parent);
  // Both folder handles are moved into the call, so they no longer belong to this function.
  auto context = makePrepareContext(fs, made->request, std::move(*self), std::move(*parent));
  EXPECT_TRUE(context) << outcomeOf(context);
  made->context = std::move(*context);
  return made;
}

// Lays out a finished stage with its recipe and returns the recipe's stored bytes, ready to be
// passed to preparedDocument.
std::string PreparationFixture::layOutPreparedStage(std::string_view hash, std::string_view payload) {
  const std::string stage = kChannelRoot + "\\app.prepared-" + std::string(hash);
  fs.addDirectory(stage);
  ParsedRecipe recipe = unpack(fs, stage, bundleTar(versionOf(hash), hash, server.url("/notes"), payload));
  writeRecipe(fs, hash, recipe.recipe);
  return *fs.fileContent(kSelfExtraction + "\\" + std::string(hash) + ".recipe.json");
}

// The hash is taken from the bytes passed in, not from the file on disk. Passing other bytes
// therefore gives a document whose recipe hash does not match.
Json PreparationFixture::preparedDocument(std::string_view hash, const std::string& recipeBytes) {
  return {{"schema_version", 2},
          {"identifier", std::string(kIdentifier)},
          {"channel", "canary"},
          {"platform", "win"},
          {"arch", "x64"},
          {"version", versionOf(hash)},
          {"hash", std::string(hash)},
          {"staging_path", kChannelRoot + "\\app.prepared-" + std::string(hash)},
          {"recipe_path", kSelfExtraction + "\\" + std::string(hash) + ".recipe.json"},
          {"recipe_sha256", *sha256Hex(recipeBytes)},
          {"artifact_file", "canary-win-x64-" + versionOf(hash) + ".tar.zst"}};
}

}  // namespace hm::test
