#pragma once
// The update preparation tests' fixtures, over one install of "com.example.notes" on the
// canary channel in the in-memory file system: an installed bundle with nothing but its
// version metadata and launcher and a prepare request for it that passes every check
// (tests of the request and stage checks change one thing); and an installed version
// with its tree below "app" and its recipe or cached tar in "self-extraction", bundles of
// other versions as tars, and a loopback update server that serves patches and full
// archives for them (tests of the whole preparation).

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "extractor/archive/recipe.h"
#include "extractor/foundation/environment.h"
#include "extractor/updates/preparation/prepare_context.h"
#include "extractor/updates/preparation/prepare_request.h"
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
inline const std::string kIdentifierDir = std::string(kLocalAppData) + "\\com.example.notes";
inline const std::string kChannelRoot = kIdentifierDir + "\\canary";
inline const std::string kAppDir = kChannelRoot + "\\app";
inline const std::string kSelfExtraction = kChannelRoot + "\\self-extraction";
inline const std::string kRequestPath =
    kChannelRoot + "\\.hollowmere-prepare-" + std::string(kTransaction) + ".json";
inline const std::string kStage = kChannelRoot + "\\app.prepare-" + std::string(kTransaction);
inline constexpr std::string_view kBaseHash = "aaa111";
inline constexpr std::string_view kTargetHash = "bbb222";
inline const std::string kPrepared = kChannelRoot + "\\app.prepared-bbb222";

// The installed bundle's version metadata, and a request for the next build.
inline nlohmann::ordered_json installedVersion() {
  return {{"identifier", std::string(kIdentifier)}, {"channel", "canary"}, {"version", "1.0.0"},
          {"hash", "aaa111"},          {"name", "Notes"},     {"baseUrl", "https://updates.example.com/notes/"}};
}

inline nlohmann::ordered_json validRequest() {
  return {{"schema_version", 1},
          {"transaction_id", std::string(kTransaction)},
          {"identifier", std::string(kIdentifier)},
          {"channel", "canary"},
          {"version", "1.1.0"},
          {"platform", "win"},
          {"arch", "x64"},
          {"hash", "bbb222"},
          {"base_hash", "aaa111"},
          {"base_url", "https://updates.example.com/notes"},
          {"channel_root", kChannelRoot},
          {"app_bundle_path", kAppDir},
          {"artifact_file", "canary-win-x64-1.1.0.tar.zst"}};
}

inline PrepareRequest parsed(const nlohmann::ordered_json& document) {
  auto request = parsePrepareRequest(document.dump());
  EXPECT_TRUE(request) << outcomeOf(request);
  return request ? *request : PrepareRequest{};
}

struct InstalledBundle {
  MemoryFileSystem fs;
  Environment environment =
      Environment::fromVariables({{"LOCALAPPDATA", std::string(kLocalAppData)}});

  explicit InstalledBundle(const nlohmann::ordered_json& version = installedVersion()) {
    fs.addFile(kAppDir + "\\Resources\\version.json", version.dump());
    fs.addFile(kAppDir + "\\bin\\launcher.exe", "MZ");
  }

  // Writes `request` as the request file and checks it against the bundle.
  std::string check(const nlohmann::ordered_json& request,
                    const std::string& requestPath = kRequestPath) {
    fs.addFile(requestPath, request.dump());
    auto parsedRequest = parsePrepareRequest(request.dump());
    if (!parsedRequest) return "parse:" + outcomeOf(parsedRequest);
    auto checked = validatePrepareTarget(fs, environment, requestPath, *parsedRequest);
    EXPECT_EQ(fs.openHandleCount(), 0u);
    return outcomeOf(checked);
  }
};

}  // namespace prep

// The exact tar of a bundle of the given build. `payload` varies the content.
// `baseUrl` is the bundle's update address, which the request's `base_url` must match.
// `extraEntries`: tar members (headers and content, no end blocks) after the bundle's own.
std::string bundleTar(std::string_view version, std::string_view hash, std::string_view baseUrl,
                      std::string_view payload = "console.log('notes')\n", std::string_view extraEntries = {});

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
