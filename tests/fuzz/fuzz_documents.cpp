// The document readers, one fuzz target each (HM_FUZZ_DOCUMENT chooses the reader). Any
// bytes give a record or an error name. A document a reader accepts, written out again by
// the JSON library (other spacing, escapes and number forms) or by the system's own
// writer where there is one, reads back as the same record. The library's rewrite may be
// longer than the document (each U+007F becomes "\u007f", "1e5" becomes "100000.0"): a
// rewrite beyond the reader's size cap must be refused by that cap, and the compact,
// unescaped rewrite is tried as well, which fits wherever the escapes were all it added.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "extractor/foundation/json_reader.h"
#include "extractor/foundation/rooted_access.h"
#include "extractor/foundation/version_metadata.h"
#include "extractor/installer/installer_metadata.h"
#include "extractor/integration/manifest/uninstall_manifest.h"
#include "extractor/updates/preparation/prepare_request.h"
#include "extractor/updates/prepared_update/prepared_update.h"
#include "extractor/updates/application/update_plan.h"
#include "launcher/version_metadata.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// A record's fields as one text, for comparing two reads.
template <class... Fields>
std::string describe(const Fields&... fields) {
  nlohmann::json out = nlohmann::json::array();
  auto add = [&](const auto& field) {
    if constexpr (requires { field.has_value(); }) {
      if (field) {
        out.push_back(*field);
      } else {
        out.push_back(nullptr);
      }
    } else {
      out.push_back(field);
    }
  };
  (add(fields), ...);
  return out.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// The longest text a reader takes and the error it gives for a longer one; none for a
// reader whose cap lies with the file read in front of it.
struct SizeCap {
  std::size_t bytes;
  hm::Error error;
};
constexpr std::optional<SizeCap> kNoCap;

// The document as the JSON library writes it, indented with every non-ASCII character
// escaped, and compact with nothing escaped that need not be; none when the library cannot
// read it.
std::vector<std::string> rewritten(std::string_view text) {
  nlohmann::json document = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (document.is_discarded()) return {};
  return {document.dump(2, ' ', true, nlohmann::json::error_handler_t::strict),
          document.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict)};
}

template <class Parse, class Describe>
void checkReadsBackTheSame(std::string_view text, std::optional<SizeCap> cap, Parse parse, Describe describeRecord) {
  auto record = parse(text);
  if (!record) return;
  const std::string first = describeRecord(*record);
  auto again = parse(text);
  HM_FUZZ_CHECK(again && describeRecord(*again) == first);
  try {
    for (const std::string& other : rewritten(text)) {
      auto fromOther = parse(other);
      if (cap && other.size() > cap->bytes) {
        HM_FUZZ_CHECK(!fromOther);
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(fromOther.error())>, hm::Error>) {
          HM_FUZZ_CHECK(fromOther.error() == cap->error);
        }
        continue;
      }
      HM_FUZZ_CHECK(fromOther && describeRecord(*fromOther) == first);
    }
  } catch (const nlohmann::json::exception&) {
    // Not UTF-8 inside a string: the library will not write it; the reader took the bytes.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = hm::fuzz::asText(data, size);
#if HM_FUZZ_DOCUMENT == 1  // installer metadata, embedded and adjacent
  auto describeMetadata = [](const hm::InstallerMetadata& m) {
    return describe(m.identifier, m.name, m.channel, m.hash, m.install_root_name, m.showProgress);
  };
  constexpr std::optional<SizeCap> cap = SizeCap{hm::kMaxInstallerMetadataBytes, hm::Error::StreamTooLong};
  checkReadsBackTheSame(text, cap, [](std::string_view t) { return hm::parseInstallerMetadata(t); },
                        describeMetadata);
  checkReadsBackTheSame(text, cap, [](std::string_view t) { return hm::parseAdjacentInstallerMetadata(t); },
                        describeMetadata);
#elif HM_FUZZ_DOCUMENT == 2  // uninstall manifest
  auto parse = [](std::string_view t) { return hm::parseUninstallManifest(t); };
  auto describeManifest = [](const hm::UninstallManifest& m) {
    return describe(m.schema_version, m.install_nonce, m.identifier, m.name, m.channel, m.desktop_shortcut,
                    m.start_menu_shortcut, m.install_root_name, m.data_path_versions);
  };
  checkReadsBackTheSame(text, kNoCap, parse, describeManifest);
  if (auto manifest = parse(text)) {
    auto written = hm::parseUninstallManifest(hm::formatUninstallManifest(*manifest));
    HM_FUZZ_CHECK(written && describeManifest(*written) == describeManifest(*manifest));
  }
#elif HM_FUZZ_DOCUMENT == 3  // prepare request
  checkReadsBackTheSame(text, SizeCap{hm::kPrepareRequestMaxBytes, hm::Error::UpdateDocumentTooLarge},
                        [](std::string_view t) { return hm::parsePrepareRequest(t); },
                        [](const hm::PrepareRequest& r) {
                          return describe(r.schema_version, r.transaction_id, r.identifier, r.channel, r.version,
                                          r.platform, r.arch, r.hash, r.base_hash, r.base_url,
                                          r.download_base_url, r.installation_id, r.channel_root,
                                          r.app_bundle_path, r.artifact_file, r.tar_sha256, r.tar_size);
                        });
#elif HM_FUZZ_DOCUMENT == 4  // update plan
  checkReadsBackTheSame(text, SizeCap{hm::kUpdatePlanMaxBytes, hm::Error::InvalidUpdatePlan},
                        [](std::string_view t) { return hm::parseUpdatePlan(t); },
                        [](const hm::UpdatePlan& p) {
                          return describe(p.schema_version, p.transaction_id, p.identifier, p.channel, p.platform,
                                          p.arch, p.version, p.hash, p.channel_root, p.app_bundle_path,
                                          p.retained_tar_path, p.staging_path, p.recipe_path, p.recipe_sha256,
                                          p.parent_pid, p.result_path);
                        });
#elif HM_FUZZ_DOCUMENT == 5  // prepared update, as preparation and as application read it
  auto describeRecord = [](const hm::PreparedUpdate& p) {
    return describe(p.schema_version, p.identifier, p.channel, p.platform, p.arch, p.version, p.hash,
                    p.staging_path, p.recipe_path, p.recipe_sha256, p.artifact_file);
  };
  auto parse = [](std::string_view t) { return hm::parsePreparedUpdate(t); };
  constexpr std::optional<SizeCap> cap = SizeCap{hm::kPreparedUpdateMaxBytes, hm::Error::UpdateDocumentTooLarge};
  checkReadsBackTheSame(text, cap, parse, describeRecord);
  if (auto record = parse(text)) {
    auto json = hm::preparedUpdateJson(*record);
    HM_FUZZ_CHECK(json.has_value());
    auto written = parse(*json);
    HM_FUZZ_CHECK(written && describeRecord(*written) == describeRecord(*record));
  }
  checkReadsBackTheSame(text, cap, [](std::string_view t) { return hm::parsePreparedUpdateForApply(t); },
                        [](const hm::PreparedUpdateForApply& p) {
                          return describe(p.schema_version, p.identifier, p.channel, p.platform, p.arch, p.version,
                                          p.hash, p.staging_path, p.recipe_path, p.recipe_sha256,
                                          p.retained_tar_path);
                        });
#elif HM_FUZZ_DOCUMENT == 6  // version.json, as the launcher and as the extractor read it
  auto launcherRead = [](std::string_view t) { return hm::launcher::parseLauncherVersionMetadata(t); };
  checkReadsBackTheSame(text, kNoCap, launcherRead, [](const hm::launcher::LauncherVersionMetadata& m) {
    return describe(m.identifier, m.channel, m.name, m.displayName, m.hash);
  });
  checkReadsBackTheSame(text, SizeCap{hm::kVersionDocumentCap, hm::Error::UpdateDocumentTooLarge},
                        [](std::string_view t) { return hm::parseBundleVersionMetadata(t); },
                        [](const hm::VersionMetadata& m) {
                          return describe(m.identifier, m.channel, m.version, m.hash, m.name, m.displayName,
                                          m.baseUrl, m.managed.has_value());
                        });
  // The two programs read one file: what the launcher takes, the extractor's JSON layer
  // takes too, with the same identifier and channel.
  if (auto launcher = launcherRead(text)) {
    auto document = hm::JsonDocument::parse(text, 1 << 20, hm::Error::StreamTooLong);
    HM_FUZZ_CHECK(document.has_value());
    if (auto bundle = hm::parseBundleVersionMetadata(text)) {
      HM_FUZZ_CHECK(bundle->identifier == launcher->identifier && bundle->channel == launcher->channel);
    }
  }
#else
#error "HM_FUZZ_DOCUMENT chooses the reader"
#endif
  return 0;
}
