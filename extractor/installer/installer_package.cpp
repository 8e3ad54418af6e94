#include "extractor/installer/installer_package.h"


#include <new>
#include <optional>
#include <string>

#include "extractor/foundation/capped_file_read.h"
#include "extractor/foundation/diagnostics.h"
#include "extractor/foundation/install_locations.h"
#include "extractor/foundation/install_mutex.h"
#include "extractor/foundation/native_files.h"
#include "extractor/foundation/path_rules.h"
#include "extractor/foundation/input_byte_rules.h"
#include "extractor/foundation/wide_text.h"
#include "extractor/installer/install_transaction.h"
#include "extractor/installer/installer_metadata.h"
#include "extractor/installer/mapped_file.h"
#include "extractor/installer/package_layout.h"
#include "extractor/ui/progress_window.h"
#include "extractor/integration/windows_integration/windows_integration.h"

namespace hm {
namespace {

constexpr std::string_view kInstalledText = "The application was installed successfully.";
constexpr std::string_view kLockedText =
    "The application is still running or its files are locked. Close it and try again.";
constexpr std::string_view kBusyText =
    "Another installation is already in progress. Close it before trying again.";
constexpr std::string_view kFailedText = "The application could not be installed.";

// Whether the path names something that can be opened (the choice between ".installer"
// and the package folder).
bool isAccessible(FileSystem& fs, std::string_view path) {
  return static_cast<bool>(fs.statAt(FileHandle{}, path));
}

// The install root for an identity: <local application data>\<identifier>\<channel>.
struct InstallPaths {
  std::string root;
  std::string selfExtraction;
  std::string app;
};

Result<InstallPaths> installPathsFor(const InstallerMetadata& metadata, const Environment& environment) {
  HM_TRY_ASSIGN(auto localAppData, resolveLocalAppData(environment));
  InstallPaths paths;
  paths.root = joinPath({localAppData, metadata.identifier, metadata.channel});
  paths.selfExtraction = joinPath(paths.root, "self-extraction");
  paths.app = joinPath(paths.root, "app");
  return paths;
}

// Windows integration, the last step, refuses some identities (a name over 240 bytes) only
// after the new files have replaced the old ones; the same check made before anything is
// touched leaves the installed version working. The root's leaf is always the channel
// here, which integration accepts.
bool installableIdentity(const InstallerMetadata& metadata) {
  return hasValidInstallIdentity(metadata) && integrationAcceptsIdentity(metadata);
}

// Shows the outcome of an install attempt and, after a success, starts the application
// once the result window is gone.
Result<bool> finishInstall(ProgressWindow& window, Status result, std::string_view appPath) {
  if (result) {
    finishProgressWindow(window, true, kInstalledText);
    launchInstalledApp(appPath);
    closeProgressWindow(window);
    return true;
  }
  const Error error = result.error();
  std::string_view text = kFailedText;
  if (error == Error::PermissionDenied || error == Error::AccessDenied || error == Error::FileBusy) {
    text = kLockedText;
  } else if (error == Error::InstallationAlreadyInProgress) {
    text = kBusyText;
  }
  finishProgressWindow(window, false, text);
  closeProgressWindow(window);
  return fail(error);
}

Status installUnderMutex(const Machine& machine, const ArchiveSource& source,
                         const InstallerMetadata& metadata,
                         const InstallPaths& paths, ProgressWindow& window) {
  HM_TRY_ASSIGN(auto mutex, acquireInstallMutex(paths.root, 0));
  Status result = runInstallTransaction(machine, source, metadata, paths.selfExtraction, paths.app, &window);
  mutex.release();
  return result;
}

Result<bool> installEmbedded(const Machine& machine, PackageBytes& file, const EmbeddedPayload& payload,
                             const Environment& environment) {
  HM_TRY_ASSIGN(auto metadataBytes, file.view(payload.metadataOffset, payload.metadataSize));
  const std::string metadataText(reinterpret_cast<const char*>(metadataBytes.data()), metadataBytes.size());
  printEmbeddedMetadataDump(metadataText);
  HM_TRY_ASSIGN(auto metadata, parseInstallerMetadata(metadataText));
  metadata.install_root_name.reset();
  if (!installableIdentity(metadata)) return fail(Error::InvalidInstallIdentity);
  auto paths = installPathsFor(metadata, environment);

  ProgressWindow window = openProgressWindow(metadata.name, metadata.showProgress);
  if (!paths) {
    // Program entry shows its own page for a failure before the transaction.
    closeProgressWindow(window);
    return fail(paths.error());
  }
  writeDiagnosticLine("Self-extracting archive found at offset " +
                      std::to_string(payload.archiveMarkerOffset));
  printExtractionTarget(paths->selfExtraction);
  // Streamed from the mapped file a piece at a time, never copied whole.
  PackageByteReader archive(file, payload.archiveOffset);
  ArchiveSource source = ArchiveSource::fromReader(archive);
  return finishInstall(window, installUnderMutex(machine, source, metadata, *paths, window), paths->app);
}

Result<bool> installAdjacent(const Machine& machine, std::string_view metadataText,
                             const std::string& archivePath,
                             const Environment& environment) {
  HM_TRY_ASSIGN(auto metadata, parseAdjacentInstallerMetadata(metadataText));
  if (!installableIdentity(metadata)) return fail(Error::InvalidInstallIdentity);
  auto paths = installPathsFor(metadata, environment);

  ProgressWindow window = openProgressWindow(metadata.name, metadata.showProgress);
  if (auto st = machine.fs.statAt(FileHandle{}, archivePath); !st) {
    Error error = st.error() == Error::FileNotFound ? Error::MissingInstallerArchive : st.error();
    finishProgressWindow(window, false, kFailedText);
    closeProgressWindow(window);
    return fail(error);
  }
  try {
    writeDiagnosticLine("Found adjacent archive file: " + archivePath);
    writeDiagnosticLine("Using metadata: identifier=" + metadata.identifier + ", name=" + metadata.name +
                        ", channel=" + metadata.channel);
    if (!paths) return finishInstall(window, fail(paths.error()), {});
    printExtractionTarget(paths->selfExtraction);
    writeDiagnosticLine("App will be installed to: " + paths->app);
    ArchiveSource source = ArchiveSource::fromFile(archivePath);
    return finishInstall(window, installUnderMutex(machine, source, metadata, *paths, window), paths->app);
  } catch (const std::bad_alloc&) {
    // Once this route's window is open, every failure gets its result page.
    return finishInstall(window, fail(Error::OutOfMemory), {});
  }
}

Result<bool> locateAndInstall(const Machine& machine, const Environment& environment) {
  HM_TRY_ASSIGN(auto ownPath, machine.paths.ownExecutablePath());
  auto folder = pathParent(ownPath);
  if (!folder) return fail(Error::InvalidPath);
  const std::string packageFolder(*folder);
  const std::string stem(packageStem(pathLeaf(ownPath)));

  // A payload carried by the program file itself always wins: files that happen to lie
  // beside a downloaded program must not decide what it installs.
  {
    HM_TRY_ASSIGN(auto mapped, MappedFile::open(ownPath));
    HM_TRY_ASSIGN(auto payload, findEmbeddedPayload(mapped));
    if (payload) return installEmbedded(machine, mapped, *payload, environment);
  }

  const std::string adjacentFolder = joinPath(packageFolder, kAdjacentPackageFolder);
  const std::string archiveName = formatArchiveFileName(stem);
  const std::string metadataName = formatMetadataFileName(stem);
  std::string archivePath = joinPath(adjacentFolder, archiveName);
  if (!isAccessible(machine.fs, archivePath)) archivePath = joinPath(packageFolder, archiveName);
  std::string metadataPath = joinPath(adjacentFolder, metadataName);
  if (!isAccessible(machine.fs, metadataPath)) metadataPath = joinPath(packageFolder, metadataName);

  // A longer file is `StreamTooLong`.
  auto metadataText = readRegularFile(machine.fs, FileHandle{}, metadataPath,
                                      {.maxBytes = kMaxInstallerMetadataBytes});
  if (!metadataText) {
    if (metadataText.error() == Error::FileNotFound || metadataText.error() == Error::NotDir) {
      writeDiagnosticLine("DEBUG: No metadata marker found at all");
      return false;
    }
    return fail(metadataText.error());
  }
  return installAdjacent(machine, *metadataText, archivePath, environment);
}

}  // namespace

Result<InstallOutcome> installFromPackage(const Machine& machine, const InstallCommand&,
                                          const Environment& environment) {
  try {
    HM_TRY_ASSIGN(auto installed, locateAndInstall(machine, environment));
    return installed ? InstallOutcome::installed : InstallOutcome::noPayload;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace hm
