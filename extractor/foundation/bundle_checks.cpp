// The installed-version and staged-build judgements of a bundle folder.

#include "extractor/foundation/bundle_checks.h"

#include <new>

#include "extractor/foundation/input_byte_rules.h"
#include "extractor/foundation/rooted_access.h"

namespace hm {
namespace {

constexpr std::string_view kLauncher = "bin/launcher.exe";
constexpr std::string_view kUninstaller = "Resources/uninstall";

// The files of the layout besides the version document: regular files reached without
// following links. Their own errors.
Status requireLayoutFiles(FileSystem& fs, FileHandle bundle) {
  for (std::string_view part : {kLauncher, kUninstaller}) {
    HM_TRY(openArchiveFile(fs, bundle, part));
  }
  return {};
}

Error layoutFault(Error error) noexcept {
  return error == Error::OutOfMemory ? Error::OutOfMemory : Error::InvalidUpdatePath;
}

// Opens the bundle folder after proving the layout, and gives its version document.
Result<std::string> readBundleLayout(FileSystem& fs, FileHandle parent, std::string_view name) {
  auto st = fs.statAt(parent, name);
  if (!st) return fail(layoutFault(st.error()));
  if (st->kind != FileKind::directory) return fail(Error::InvalidUpdatePath);
  HM_TRY_ASSIGN(auto bundle, openDirectoryOwned(fs, parent, name));
  if (auto proven = requireLayoutFiles(fs, bundle.get()); !proven) {
    return fail(layoutFault(proven.error()));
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
    HM_TRY_ASSIGN(auto text, readBundleLayout(fs, stage, root));
    HM_TRY_ASSIGN(auto document, VersionDocument::read(text, kStagedBuildReading));
    if (!holdsInstalledIdentity(document, planned.identifier, planned.channel) ||
        document.required(VersionKey::version) != planned.version ||
        document.required(VersionKey::hash) != planned.hash) {
      return fail(Error::InvalidUpdateIdentity);
    }
    return std::string(document.required(VersionKey::displayName));
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Result<VersionMetadata> readPreparedBuild(FileSystem& fs, FileHandle bundle,
                                          std::string_view identifier, std::string_view channel) {
  try {
    HM_TRY_ASSIGN(auto text, readBundleVersionDocument(fs, bundle));
    HM_TRY_ASSIGN(auto document, VersionDocument::read(text, kPreparedBuildReading));
    if (!holdsInstalledIdentity(document, identifier, channel) ||
        !isBuildHash(document.required(VersionKey::hash)) ||
        !isPrintableText(document.required(VersionKey::version))) {
      return fail(Error::InvalidUpdateIdentity);
    }
    HM_TRY(requireLayoutFiles(fs, bundle));
    return versionMetadataOf(std::move(document));
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace hm
