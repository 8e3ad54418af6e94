/*
 * Supplies matching metadata, request and paths for checks of a prepare request against an
 * install. A test changes a key of installedVersion() or validRequest() and hands them to
 * InstalledBundle, whose check() parses the request, validates it against the files and returns
 * the result as text.
 */
#pragma once
// An installed bundle laid out in the in-memory file system below a local application-data
// folder, and a prepare request for it that passes every check. Tests change one thing.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "extractor/foundation/environment.h"
#include "extractor/updates/prepare_request.h"
#include "tests/support/memory_file_system.h"

namespace hm::test {

// Turns a result into "ok" or its error name, so that a failed comparison prints something
// readable.
template <class R>
std::string outcome(const R& result) {
  return result ? std::string("ok") : std::string(errorName(result.error()));
}

inline constexpr std::string_view kLocalAppData = "C:\\Users\\u\\AppData\\Local";
inline constexpr std::string_view kIdentifier = "com.example.notes";
// These 32 digits are spelled out again in `kRequestPath`; the two must change together, because
// the request file is named after its transaction.
inline constexpr std::string_view kTransaction = "0123456789abcdef0123456789abcdef";
// Each path is built from the one above it, so the order of these definitions matters.
inline const std::string kIdentifierDir = std::string(kLocalAppData) + "\\com.example.notes";
inline const std::string kChannelRoot = kIdentifierDir + "\\canary";
inline const std::string kAppDir = kChannelRoot + "\\app";
inline const std::string kRequestPath =
    kChannelRoot + "\\.hollowmere-prepare-0123456789abcdef0123456789abcdef.json";

// The address ends in a slash and the one in validRequest() does not, so the pair also exercises a
// comparison that ignores it.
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

// For a refused document this records a failure and returns an empty request, so the test goes on.
inline PrepareRequest parsed(const nlohmann::ordered_json& document) {
  auto request = parsePrepareRequest(document.dump());
  EXPECT_TRUE(request) << outcome(request);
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
    // The prefix tells a document the reader refused from one the target check refused.
    if (!parsedRequest) return "parse:" + outcome(parsedRequest);
    auto checked = validatePrepareTarget(fs, environment, requestPath, *parsedRequest);
    // `checked` is still alive here, so a result that kept a handle open would fail this too.
    EXPECT_EQ(fs.openHandleCount(), 0u);
    return outcome(checked);
  }
};

}  // namespace hm::test
