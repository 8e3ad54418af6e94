// The judgements of a bundle folder side by side, over a bundle in the in-memory file
// system whose version document and layout come from the input. Whatever lets a build
// become "app" must be a version the installed-version rule keeps (else a cut between a
// swap's two renames loses it, and recovery never puts it back), and whatever preparation
// accepts, execution must accept for the same build (else every attempt downloads a build
// that can never be applied):
//   - a staged build that execution accepts is an installed version;
//   - a build that preparation accepts is an installed version, and execution accepts it
//     as the planned build of its own version and hash.
// Beneath them, the one reader's readings: a reading that asks at least what another asks
// reads every document the other reads, with the same values.
// Input: the version document (a part, see fuzz_support.h), then one byte of layout flags.

#include <optional>
#include <string>

#include "extractor/foundation/bundle_checks.h"
#include "extractor/foundation/json_reader.h"
#include "extractor/foundation/version_document.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/memory_file_system.h"

namespace {

constexpr std::string_view kStage = "C:\\r\\app.prepared-h";
constexpr std::string_view kBundle = "C:\\r\\app.prepared-h\\Bundle";

// The identity the checks are asked about: the document's own first string values where
// it has them, so that accepted builds are reached, else fixed ones.
struct Identity {
  std::string identifier = "com.x";
  std::string channel = "stable";
  std::string version = "1";
  std::string hash = "h";
};

Identity identityOf(std::string_view text) {
  Identity identity;
  auto document = hm::JsonDocument::parse(text, 1 << 20, hm::Error::StreamTooLong);
  if (!document) return identity;
  auto members = document->root().members();
  if (!members) return identity;
  bool seen[4] = {};
  for (const hm::JsonMember member : *members) {
    auto value = member.value.asString();
    if (!value) continue;
    std::string* slots[4] = {&identity.identifier, &identity.channel, &identity.version, &identity.hash};
    const std::string_view keys[4] = {"identifier", "channel", "version", "hash"};
    for (int i = 0; i < 4; ++i) {
      if (member.key == keys[i] && !seen[i]) {
        *slots[i] = std::string(*value);
        seen[i] = true;
      }
    }
  }
  return identity;
}

const hm::VersionReading* const kReadings[] = {
    &hm::kInstalledVersionReading, &hm::kBundleMetadataReading, &hm::kStagedBuildReading,
    &hm::kPreparedBuildReading,    &hm::kBootstrapReading,      &hm::kDisplayVersionReading,
};

void checkReadingsAgree(std::string_view document) {
  for (const hm::VersionReading* stronger : kReadings) {
    auto strong = hm::VersionDocument::read(document, *stronger);
    if (!strong) continue;
    for (const hm::VersionReading* weaker : kReadings) {
      if (!hm::asksAtLeast(*stronger, *weaker)) continue;
      auto weak = hm::VersionDocument::read(document, *weaker);
      HM_FUZZ_CHECK(weak.has_value());
      for (std::size_t k = 0; k < hm::kVersionKeyCount; ++k) {
        const auto key = static_cast<hm::VersionKey>(k);
        if ((*weaker)[key] != hm::KeyDemand::skipped) HM_FUZZ_CHECK(weak->text(key) == strong->text(key));
      }
      HM_FUZZ_CHECK(weak->managed().has_value() ==
                    ((*weaker)[hm::VersionKey::managed] != hm::KeyDemand::skipped && strong->managed().has_value()));
    }
  }
}

void layBundle(hm::test::MemoryFileSystem& fs, std::string_view document, unsigned flags) {
  const std::string root(kBundle);
  fs.addDirectory(kStage);
  if ((flags & 0x01) == 0) {
    if ((flags & 0x02) != 0) {
      fs.addDirectory(root + "\\bin\\launcher.exe");
    } else {
      fs.addFile(root + "\\bin\\launcher.exe", "MZ");
    }
  }
  if ((flags & 0x04) == 0) {
    if ((flags & 0x08) != 0) {
      fs.addSymlink(root + "\\Resources\\uninstall", "C:\\elsewhere\\uninstall", false);
      fs.addFile("C:\\elsewhere\\uninstall", "MZ");
    } else {
      fs.addFile(root + "\\Resources\\uninstall", "MZ");
    }
  }
  if ((flags & 0x10) != 0) {
    fs.addDirectory(root + "\\Resources\\version.json");
  } else {
    fs.addFile(root + "\\Resources\\version.json", document);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = hm::fuzz::asText(data, size);
  const std::string_view document = hm::fuzz::takePart(input, 0xFFFF);
  const unsigned flags = input.empty() ? 0u : static_cast<unsigned char>(input[0]);
  const Identity identity = identityOf(document);
  checkReadingsAgree(document);

  hm::test::MemoryFileSystem fs;
  layBundle(fs, document, flags);
  {
    auto stage = hm::openDirectoryOwned(fs, hm::FileHandle{}, kStage);
    HM_FUZZ_CHECK(stage.has_value());
    const bool installed = hm::readInstalledVersionAt(fs, stage->get(), "Bundle", identity.identifier,
                                                      identity.channel)
                               .has_value();
    HM_FUZZ_CHECK(installed ==
                  hm::holdsInstalledVersion(fs, stage->get(), "Bundle", identity.identifier, identity.channel));

    const hm::PlannedBuild planned{identity.identifier, identity.channel, identity.version, identity.hash};
    if (hm::checkStagedBuild(fs, stage->get(), "Bundle", planned)) HM_FUZZ_CHECK(installed);

    auto bundle = hm::openDirectoryOwned(fs, stage->get(), "Bundle");
    HM_FUZZ_CHECK(bundle.has_value());
    if (auto prepared = hm::readPreparedBuild(fs, bundle->get(), identity.identifier, identity.channel)) {
      HM_FUZZ_CHECK(installed);
      const hm::PlannedBuild asPrepared{identity.identifier, identity.channel, prepared->version,
                                        prepared->hash};
      auto staged = hm::checkStagedBuild(fs, stage->get(), "Bundle", asPrepared);
      HM_FUZZ_CHECK(staged.has_value());
      HM_FUZZ_CHECK(prepared->displayName == std::optional<std::string>(*staged));
    }
  }
  HM_FUZZ_CHECK(fs.openHandleCount() == 0);
  return 0;
}
