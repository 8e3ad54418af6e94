// The installed-version and staged-build judgements of a bundle folder.

#include "extractor/foundation/bundle_checks.h"

#include <array>
#include <new>

#include "extractor/foundation/input_byte_rules.h"
#include "extractor/foundation/json_reader.h"
#include "extractor/foundation/rooted_access.h"

namespace hm {
namespace {

constexpr std::string_view kLauncher = "bin/launcher.exe";
constexpr std::string_view kUninstaller = "Resources/uninstall";

// A file of the layout is a regular file reached without following links.
Status requireLayoutFile(FileSystem& fs, FileHandle bundle, std::string_view part) {
  HM_TRY(openArchiveFile(fs, bundle, part));
  return {};
}

// Opens the bundle folder after proving the layout, and gives its version document.
Result<std::string> readBundleLayout(FileSystem& fs, FileHandle parent, std::string_view name) {
  auto st = fs.statAt(parent, name);
  if (!st) return fail(st.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::InvalidUpdatePath);
  if (st->kind != FileKind::directory) return fail(Error::InvalidUpdatePath);
  HM_TRY_ASSIGN(auto bundle, openDirectoryOwned(fs, parent, name));
  for (std::string_view part : {kLauncher, kUninstaller}) {
    auto proven = requireLayoutFile(fs, bundle.get(), part);
    if (!proven) {
      return fail(proven.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::InvalidUpdatePath);
    }
  }
  auto document = readBundleVersionDocument(fs, bundle.get());
  if (!document) {
    const Error error = document.error();
    // Missing or not a file is a matter of layout; a document too large is its own fault.
    if (error == Error::FileNotFound || error == Error::NotRegularFile || error == Error::NotDir) {
      return fail(Error::InvalidUpdatePath);
    }
    return fail(error);
  }
  return document;
}

}  // namespace

Result<InstalledVersionNames> readInstalledVersionAt(FileSystem& fs, FileHandle parent,
                                                     std::string_view name,
                                                     std::string_view identifier,
                                                     std::string_view channel) {
  try {
    HM_TRY_ASSIGN(auto document, readBundleLayout(fs, parent, name));
    return parseInstalledVersionNames(document, identifier, channel);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

bool holdsInstalledVersion(FileSystem& fs, FileHandle parent, std::string_view name,
                           std::string_view identifier, std::string_view channel) noexcept {
  try {
    return readInstalledVersionAt(fs, parent, name, identifier, channel).has_value();
  } catch (...) {
    return false;
  }
}

Result<std::string> checkStagedBuild(FileSystem& fs, FileHandle stage, std::string_view root,
                                     const PlannedBuild& planned) {
  try {
    HM_TRY_ASSIGN(auto document, readBundleLayout(fs, stage, root));
    HM_TRY_ASSIGN(auto parsed,
                  JsonDocument::parse(document, kVersionDocumentCap, Error::StreamTooLong));
    static constexpr std::array<JsonField, 5> kFields{{
        {"identifier", JsonFieldType::string, true, false},
        {"channel", JsonFieldType::string, true, false},
        {"version", JsonFieldType::string, true, false},
        {"hash", JsonFieldType::string, true, false},
        {"displayName", JsonFieldType::string, true, false},
    }};
    std::array<JsonValue, kFields.size()> values;
    HM_TRY(readObjectFields(parsed.root(), kFields, UnknownKeys::skip, values));
    std::string_view displayName = *values[4].asString();
    if (*values[0].asString() != planned.identifier || *values[1].asString() != planned.channel ||
        *values[2].asString() != planned.version || *values[3].asString() != planned.hash ||
        !isValidAppName(displayName)) {
      return fail(Error::InvalidUpdateIdentity);
    }
    return std::string(displayName);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Result<VersionMetadata> readPreparedBuild(FileSystem& fs, FileHandle bundle,
                                          std::string_view identifier, std::string_view channel) {
  try {
    HM_TRY_ASSIGN(auto metadata, readBundleVersionMetadata(fs, bundle));
    if (metadata.identifier != identifier || metadata.channel != channel ||
        !isBuildHash(metadata.hash) || !isPrintableText(metadata.version)) {
      return fail(Error::InvalidUpdateIdentity);
    }
    HM_TRY(requireLayoutFile(fs, bundle, kLauncher));
    return metadata;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace hm
