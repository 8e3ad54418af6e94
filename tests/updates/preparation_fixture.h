#pragma once
// An installed version laid out in the in-memory file system (its tree below "app", its
// recipe or cached tar in "self-extraction"), bundles of other versions as tars, and a
// loopback update server that serves patches and full archives for them.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "extractor/archive/recipe.h"
#include "extractor/foundation/environment.h"
#include "extractor/updates/prepare_context.h"
#include "extractor/updates/prepare_request.h"
#include "tests/support/memory_file_system.h"
#include "tests/updates/loopback_http_server.h"

namespace hm::test {

template <class R>
std::string outcomeOf(const R& result) {
  return result ? std::string("ok") : std::string(errorName(result.error()));
}

namespace prep {
inline constexpr std::string_view kLocalAppData = "C:\\Users\\u\\AppData\\Local";
inline constexpr std::string_view kIdentifier = "com.example.notes";
inline constexpr std::string_view kTransaction = "0123456789abcdef0123456789abcdef";
inline const std::string kChannelRoot = std::string(kLocalAppData) + "\\com.example.notes\\canary";
inline const std::string kAppDir = kChannelRoot + "\\app";
inline const std::string kSelfExtraction = kChannelRoot + "\\self-extraction";
inline const std::string kRequestPath =
    kChannelRoot + "\\.hollowmere-prepare-" + std::string(kTransaction) + ".json";
inline const std::string kStage = kChannelRoot + "\\app.prepare-" + std::string(kTransaction);
inline constexpr std::string_view kBaseHash = "aaa111";
inline constexpr std::string_view kTargetHash = "bbb222";
inline const std::string kPrepared = kChannelRoot + "\\app.prepared-bbb222";
}  // namespace prep

// The exact tar of a bundle of the given build. `payload` varies the content.
// `baseUrl` is the bundle's update address, which the request's `base_url` must match.
std::string bundleTar(std::string_view version, std::string_view hash, std::string_view baseUrl,
                      std::string_view payload = "console.log('notes')\n");

// "<hash>" -> its version text, for the builds the tests use.
std::string versionOf(std::string_view hash);

struct PreparationFixture {
  MemoryFileSystem fs;
  LoopbackHttpServer server;
  Environment environment =
      Environment::fromVariables({{"LOCALAPPDATA", std::string(prep::kLocalAppData)}});
  nlohmann::ordered_json request;
  std::string installedTar;

  // Installs the base version (its tree and its recipe).
  PreparationFixture();

  // The tar of a bundle of one build that names this fixture's server.
  std::string tar(std::string_view version, std::string_view hash) const {
    return bundleTar(version, hash, server.url("/notes"));
  }

  // Replaces the installed recipe by a cached tar of the installed version.
  void keepOnlyCachedTar();
  // Serves the patch from one build to another at its address.
  void servePatch(std::string_view fromHash, std::string_view toHash);
  void servePatchBytes(std::string_view fromHash, std::string patch);
  // Serves the full archive of the requested build (or `tar` instead).
  void serveFullArchive(const std::string& tar);
  void serveFullArchive();
  // Paths the server was asked for, in order, without their query.
  std::vector<std::string> requestedPaths();

  // Writes the request file and runs the whole preparation.
  std::string prepare();

  // A context over the request as it stands, for calling one operation directly.
  struct Direct {
    PrepareRequest request;
    PrepareContext context;
  };
  std::unique_ptr<Direct> direct();

  // Lays out a prepared stage of `hash` (its tree, its recipe file) as an earlier run left
  // it; returns the recipe file's bytes.
  std::string layOutPreparedStage(std::string_view hash,
                                  std::string_view payload = "console.log('notes')\n");
  // The document an earlier run wrote for `hash`.
  nlohmann::ordered_json preparedDocument(std::string_view hash, const std::string& recipeBytes);

  std::string patchPath(std::string_view fromHash) const;
};

}  // namespace hm::test
