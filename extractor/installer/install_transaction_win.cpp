#include "extractor/installer/install_transaction.h"

#include <windows.h>

#include <array>
#include <new>

#include "common/child_process_win.h"
#include "extractor/archive/file_streams.h"
#include "extractor/archive/recipe.h"
#include "extractor/archive/stage_unpack.h"
#include "extractor/foundation/bundle_checks.h"
#include "extractor/foundation/diagnostics.h"
#include "extractor/foundation/folder_swap.h"
#include "extractor/foundation/native_files.h"
#include "extractor/foundation/path_rules.h"
#include "extractor/foundation/prepare_lock.h"
#include "extractor/foundation/input_byte_rules.h"
#include "extractor/foundation/system_error_names.h"
#include "extractor/foundation/unique_handle_win.h"
#include "extractor/foundation/wide_text.h"
#include "extractor/installer/install_transaction_internal.h"
#include "extractor/ui/progress_window.h"
#include "extractor/integration/windows_integration/windows_integration.h"

namespace hm {
namespace {

constexpr std::string_view kAppName = "app";
constexpr std::string_view kPreviousSuffix = ".previous";
constexpr std::string_view kStageSuffix = ".partial";
constexpr std::size_t kFileReadBuffer = 65'536;

// Executables the bundle may carry without an extension; opening each once is all the
// permission fix-up Windows needs (nothing on disk changes).
constexpr std::array<std::string_view, 5> kExecutables = {
    "bin/launcher", "bin/marshfinch", "bin/bspatch", "bin/bsdiff", "bin/kel-zstd"};

void report(ProgressWindow* window, InstallStep step) {
  if (window != nullptr) reportInstallStep(*window, step);
}

bool isHashCharacter(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
         c == '-';
}

Result<std::string> recipeNameFor(std::optional<std::string_view> hash) {
  if (!hash) return std::string(kCurrentRecipeFileName);
  if (hash->empty()) return fail(Error::InvalidArchiveHash);
  for (char c : *hash) {
    if (!isHashCharacter(c)) return fail(Error::InvalidArchiveHash);
  }
  return recipeFileName(*hash);
}

std::string_view kindName(FileKind kind) noexcept {
  switch (kind) {
    case FileKind::file: return "file";
    case FileKind::directory: return "directory";
    case FileKind::symlink: return "sym_link";
    case FileKind::other: return "unknown";
  }
  return "unknown";
}

// Lists the stage after a bundle folder of the expected name was not found in it.
Status listStage(FileSystem& fs, FileHandle root, std::string_view stageName,
                 std::string_view stagePath) {
  writeDiagnosticLine("DEBUG: Listing contents of extraction directory '" + std::string(stagePath) +
                      "':");
  HM_TRY_ASSIGN(auto dir, openDirectoryOwned(fs, root, stageName, OpenDirOptions{.listing = true}));
  return forEachDirectoryEntry(fs, dir.get(), [](const DirEntry& entry) -> Result<bool> {
    writeDiagnosticLine("  - " + entry.name + " (" + std::string(kindName(entry.kind)) + ")");
    return true;
  });
}

// Deletes a tree that may be missing.
Status removeIfPresent(FileSystem& fs, FileHandle dir, std::string_view name) {
  auto removed = removeTree(fs, dir, name);
  if (!removed && removed.error() != Error::FileNotFound) return removed;
  return {};
}

// The install root is <local application data>\<identifier>\<channel>. The folders down
// to the local application-data folder are the user's: a profile or "C:\Users" moved
// elsewhere with a junction is still that folder (every later mode reaches the install
// through its real path), so a link on the way there is followed; the local
// application-data folder itself must be a folder. The identifier and channel levels are
// the installer's own: made and opened one handle at a time, never through a link.
Result<UniqueFileHandle> createInstallRoot(FileSystem& fs, std::string_view installRoot) {
  std::string_view userPart = installRoot.substr(0, 3);
  if (auto channelParent = pathParent(installRoot)) {
    if (auto identifierParent = pathParent(*channelParent)) userPart = *identifierParent;
  }
  std::string_view rest = installRoot.substr(userPart.size());
  if (!rest.empty() && rest.front() == '\\') rest.remove_prefix(1);

  for (std::size_t at = 4; at <= userPart.size(); ++at) {
    if (at < userPart.size() && userPart[at] != '\\') continue;
    std::string_view level = userPart.substr(0, at);
    HM_TRY(validateArchivePath(pathLeaf(level)));
    auto st = fs.statAt(FileHandle{}, level);
    if (!st && st.error() == Error::FileNotFound) {
      auto made = fs.makeDirectory(FileHandle{}, level);
      if (!made && made.error() != Error::PathAlreadyExists) return fail(made.error());
      st = fs.statAt(FileHandle{}, level);
    }
    if (!st) return fail(st.error());
    const bool isLast = at == userPart.size();
    if (st->kind != FileKind::directory && (isLast || st->kind != FileKind::symlink)) {
      return fail(Error::InvalidInstallPath);
    }
  }

  HM_TRY_ASSIGN(auto current, openDirectoryOwned(fs, FileHandle{}, userPart));
  while (!rest.empty()) {
    std::size_t sep = rest.find('\\');
    std::string_view component = rest.substr(0, sep);
    rest = sep == std::string_view::npos ? std::string_view{} : rest.substr(sep + 1);
    HM_TRY(validateArchivePath(component));
    auto made = fs.makeDirectory(current.get(), component);
    if (!made && made.error() != Error::PathAlreadyExists) return fail(made.error());
    HM_TRY_ASSIGN(auto st, fs.statAt(current.get(), component));
    if (st.kind != FileKind::directory) return fail(Error::InvalidInstallPath);
    HM_TRY_ASSIGN(auto next, openDirectoryOwned(fs, current.get(), component));
    current = std::move(next);
  }
  return current;
}

// The names used below the install root.
struct RootNames {
  std::string app;
  std::string previousApp;
  std::string selfExtraction;
  std::string previousSelfExtraction;
  std::string stage;
};

struct Transaction {
  FileSystem& fs;
  const RetryPause& pause;
  const InstallerMetadata& metadata;
  std::string appPath;
  std::string installRoot;
  std::string stagePath;
  RootNames names;
  FileHandle root{};
  // The two swaps, kept while their undo steps may still run.
  std::optional<FolderSwap> appSwap;
  std::optional<FolderSwap> selfExtractionSwap;

  Status fixExecutablePermissions() {
    writeDiagnosticLine("DEBUG: fixExecutablePermissions called with dir: " + appPath);
    writeDiagnosticLine("DEBUG: Processing executables list...");
    auto appDir = openDirectoryOwned(fs, root, names.app);
    if (appDir) {
      for (std::string_view executable : kExecutables) {
        (void)openAndClose(appDir->get(), executable);
      }
    }
    writeDiagnosticLine("DEBUG: Done with executables list");
    writeDiagnosticLine("DEBUG: fixExecutablePermissions completed successfully");
    return {};
  }

  // Opens `path` ('/'-separated, below `dir`) read-only and closes it again.
  bool openAndClose(FileHandle dir, std::string_view path) {
    UniqueFileHandle current;
    FileHandle at = dir;
    std::string_view rest = path;
    for (;;) {
      std::size_t sep = rest.find('/');
      if (sep == std::string_view::npos) break;
      auto next = openDirectoryOwned(fs, at, rest.substr(0, sep));
      if (!next) return false;
      current = std::move(*next);
      at = current.get();
      rest = rest.substr(sep + 1);
    }
    auto file = openFileOwned(fs, at, rest);
    return static_cast<bool>(file);
  }

};

Status checkLocations(std::string_view appPath, std::string& installRoot) {
  if (!isAbsolutePath(appPath) || pathLeaf(appPath) != kAppName) {
    return fail(Error::InvalidInstallLocation);
  }
  auto parent = pathParent(appPath);
  if (!parent) return fail(Error::InvalidInstallLocation);
  installRoot = std::string(*parent);
  if (!isAbsolutePath(installRoot)) return fail(Error::InvalidInstallPath);
  HM_TRY_ASSIGN(auto resolved, resolvePathLexically(installRoot));
  if (resolved != installRoot) return fail(Error::InvalidInstallPath);
  if (installRoot.size() < 3 || installRoot[1] != ':' || (installRoot[2] != '\\' && installRoot[2] != '/')) {
    return fail(Error::InvalidInstallPath);
  }
  return {};
}

// The self-extraction folder must be an entry of the install root itself: everything
// below is reached through the root's handle. Gives its name.
Result<std::string_view> selfExtractionName(std::string_view selfExtractionPath,
                                            std::string_view installRoot) {
  auto selfParent = pathParent(selfExtractionPath);
  if (!selfParent || *selfParent != installRoot) return fail(Error::InvalidInstallLocation);
  std::string_view selfName = pathLeaf(selfExtractionPath);
  if (!isValidNameComponent(selfName)) return fail(Error::InvalidInstallLocation);
  return selfName;
}

RootNames rootNames(std::string_view selfName) {
  RootNames names;
  names.app = std::string(kAppName);
  names.previousApp = names.app + std::string(kPreviousSuffix);
  names.selfExtraction = std::string(selfName);
  names.previousSelfExtraction = names.selfExtraction + std::string(kPreviousSuffix);
  names.stage = names.selfExtraction + std::string(kStageSuffix);
  return names;
}

// Every failure before the commit ends here: the stage goes, the error stays.
Status abandonStage(Transaction& tx, Error error) {
  (void)removeTree(tx.fs, tx.root, tx.names.stage);
  return fail(error);
}

Status makeFreshStage(Transaction& tx) {
  HM_TRY(removeIfPresent(tx.fs, tx.root, tx.names.stage));
  return tx.fs.makeDirectory(tx.root, tx.names.stage);
}

// Unpacks the archive below the open stage and writes its recipe there, named after the
// build hash.
Status unpackWithRecipe(FileSystem& fs, ByteReader& compressed, FileHandle stage,
                        std::optional<std::string_view> hash) {
  HM_TRY_ASSIGN(auto recipeName, recipeNameFor(hash));
  HM_TRY(unpackIntoStage(fs, compressed, stage, StageUnpackOptions{.recipePath = recipeName}));
  return {};
}

// Unpacks the package's archive into the stage while the recipe is recorded. An adjacent
// archive must be a regular file; it is read through a 64 KiB buffer.
Status extractPackageArchive(Transaction& tx, const ArchiveSource& source) {
  HM_TRY_ASSIGN(auto stageDir, openDirectoryOwned(tx.fs, tx.root, tx.names.stage));
  std::optional<std::string_view> hash;
  if (tx.metadata.hash) hash = *tx.metadata.hash;
  if (source.reader != nullptr) return unpackWithRecipe(tx.fs, *source.reader, stageDir.get(), hash);

  HM_TRY_ASSIGN(auto file, openFileOwned(tx.fs, FileHandle{}, source.path));
  HM_TRY_ASSIGN(auto st, tx.fs.stat(file.get()));
  if (st.kind != FileKind::file) return fail(Error::InvalidInstaller);
  FileByteReader unbuffered(tx.fs, file.get());
  BufferedByteReader buffered(unbuffered, kFileReadBuffer);
  return unpackWithRecipe(tx.fs, buffered, stageDir.get(), hash);
}

// The name of the bundle folder the archive must have brought.
Result<std::string> expectedBundleName(const Transaction& tx) {
  const InstallerMetadata& metadata = tx.metadata;
  writeDiagnosticLine("\nDEBUG: Building extracted app path...");
  writeDiagnosticLine("DEBUG: metadata.name = '" + metadata.name + "'");
  writeDiagnosticLine("DEBUG: metadata.channel = '" + metadata.channel + "'");
  std::string bundleName = installBundleName(metadata);
  if (!isValidNameComponent(bundleName)) return fail(Error::InvalidAppBundleName);
  writeDiagnosticLine("DEBUG: app_bundle_name = '" + bundleName + "'");
  const std::string extractedPath = tx.stagePath + "\\" + bundleName;
  writeDiagnosticLine("DEBUG: extracted_app_path = '" + extractedPath + "'");
  writeDiagnosticLine("\nDEBUG: Preparing to move app...");
  writeDiagnosticLine("DEBUG: Source (extracted_app_path) = '" + extractedPath + "'");
  writeDiagnosticLine("DEBUG: Destination (app_dir) = '" + tx.appPath + "'");
  return bundleName;
}

// A missing bundle folder is reported with what the stage does hold.
Status checkBundleInStage(Transaction& tx, std::string_view bundleName) {
  HM_TRY_ASSIGN(auto stageDir, openDirectoryOwned(tx.fs, tx.root, tx.names.stage));
  auto found = tx.fs.statAt(stageDir.get(), bundleName);
  if (!found) {
    writeErrorDiagnostic("ERROR: Source directory does not exist: '" + tx.stagePath + "\\" +
                             std::string(bundleName) + "' - ",
                         found.error());
    stageDir.reset();
    HM_TRY(listStage(tx.fs, tx.root, tx.names.stage, tx.stagePath));
    return fail(found.error());
  }
  writeDiagnosticLine("DEBUG: Source directory exists");
  return {};
}

// The new bundle must be a version that the next run keeps: the installed-version rule
// that recovery, the next install and every update ask of "app". A bundle it refuses would
// be lost by a cut between the next swap's two renames and could never be updated, so it
// is refused here, before the installed version is moved. A layout fault is a package
// that is no installer; metadata of another identity, or a name by no rule, the package's
// identity fault.
Status checkBundleIsInstallable(Transaction& tx, std::string_view bundleName) {
  HM_TRY_ASSIGN(auto stageDir, openDirectoryOwned(tx.fs, tx.root, tx.names.stage));
  auto installed = readInstalledVersionAt(tx.fs, stageDir.get(), bundleName, tx.metadata.identifier,
                                          tx.metadata.channel);
  if (installed) return {};
  switch (installed.error()) {
    case Error::InvalidUpdatePath: return fail(Error::InvalidInstaller);
    case Error::InvalidUpdateIdentity: return fail(Error::InvalidInstallIdentity);
    default: return fail(installed.error());
  }
}

// Undoes what the swaps did, last first; an undo that fails is reported and leaves the rest.
void rollBack(UndoableSteps& steps) {
  auto failed = steps.undoAll();
  if (!failed) return;
  if (failed->step == kMoveIncomingInStep) {
    printIncompleteRemovalFailure(failed->error);
  } else {
    printRestoreFailure(failed->error);
  }
}

// The old application goes aside, the new bundle moves in (a process holding files in the
// way may need a while), its programs get their permissions, and the stage, now holding
// only the recipe, becomes the self-extraction folder, the old one kept aside until then.
Status swapInNewBundle(Transaction& tx, std::string_view bundleName, UndoableSteps& steps,
                       ProgressWindow* window) {
  const RootNames& names = tx.names;
  FolderSwap& app = tx.appSwap.emplace(tx.fs, tx.pause, tx.root,
                                       FolderSwapNames{names.app, names.previousApp, names.stage,
                                                       std::string(bundleName)});
  // An earlier install or update stopped between its two moves left the installed version
  // only in the set-aside copy: that is the one to keep. Anything else there is stale.
  HM_TRY(app.putBackPrevious(InstalledVersionRule{tx.metadata.identifier, tx.metadata.channel}));
  HM_TRY(app.clearStalePrevious(steps));
  HM_TRY(app.setTargetAside(steps));
  report(window, InstallStep::installing);
  HM_TRY(app.moveIncomingIn(steps));
  HM_TRY(tx.fixExecutablePermissions());

  FolderSwap& selfExtraction = tx.selfExtractionSwap.emplace(
      tx.fs, tx.pause, tx.root,
      FolderSwapNames{names.selfExtraction, names.previousSelfExtraction, {}, names.stage},
      FolderSwapOptions{.attempts = 1});
  HM_TRY(selfExtraction.putBackPrevious([](FileSystem& fs, FileHandle root, std::string_view name) {
    auto st = fs.statAt(root, name);
    return st && st->kind == FileKind::directory;
  }));
  return selfExtraction.run(steps);
}

// Everything up to the commit. An allocation failure may surface as an exception at any
// step; it must still end as every failed install does: the earlier application back in
// place, no stage.
Status installFiles(Transaction& tx, const ArchiveSource& source, ProgressWindow* window) {
  UndoableSteps steps;
  try {
    if (auto made = makeFreshStage(tx); !made) return abandonStage(tx, made.error());
    report(window, InstallStep::extracting);
    if (auto unpacked = extractPackageArchive(tx, source); !unpacked) return abandonStage(tx, unpacked.error());
    printDone();
    auto bundleName = expectedBundleName(tx);
    if (!bundleName) return abandonStage(tx, bundleName.error());
    if (auto found = checkBundleInStage(tx, *bundleName); !found) return abandonStage(tx, found.error());
    if (auto kept = checkBundleIsInstallable(tx, *bundleName); !kept) return abandonStage(tx, kept.error());
    if (auto swapped = swapInNewBundle(tx, *bundleName, steps, window); !swapped) {
      rollBack(steps);
      return abandonStage(tx, swapped.error());
    }
    steps.commit();
    (void)tx.selfExtractionSwap->removePrevious();
    return {};
  } catch (const std::bad_alloc&) {
    rollBack(steps);
    return abandonStage(tx, Error::OutOfMemory);
  }
}

void removePreviousApp(Transaction& tx) {
  if (!tx.appSwap || !tx.appSwap->targetExisted()) return;
  auto removed = tx.appSwap->removePrevious();
  if (!removed) {
    writeErrorDiagnostic("WARNING: Failed to remove previous application after commit: ", removed.error());
  }
}

Status runTransaction(const ArchiveSource& source, const InstallerMetadata& metadata,
                      std::string_view selfExtractionPath, std::string_view appPath,
                      ProgressWindow* window, const Machine& machine,
                      const InstallIntegration& integrate) {
  FileSystem& fs = machine.fs;
  std::string installRoot;
  HM_TRY(checkLocations(appPath, installRoot));
  HM_TRY_ASSIGN(std::string_view selfName, selfExtractionName(selfExtractionPath, installRoot));
  HM_TRY_ASSIGN(auto rootHandle, createInstallRoot(fs, installRoot));
  HM_TRY_ASSIGN(auto lock, acquirePrepareLock(fs, rootHandle.get()));

  Transaction tx{fs, machine.pause, metadata, std::string(appPath), installRoot, {}, rootNames(selfName),
                 rootHandle.get()};
  tx.stagePath = std::string(selfExtractionPath) + std::string(kStageSuffix);
  HM_TRY(installFiles(tx, source, window));
  removePreviousApp(tx);

  // The new version stays installed whatever integration does.
  report(window, InstallStep::integrating);
  HM_TRY(integrate(tx.appPath, metadata));

  printDone();
  writeDiagnosticLine("Installation completed successfully!");
  return {};
}

}  // namespace

Status runInstallTransactionWith(const Machine& machine, const ArchiveSource& source,
                                 const InstallerMetadata& metadata,
                                 std::string_view selfExtractionPath, std::string_view appPath,
                                 ProgressWindow* window, const InstallIntegration& integrate) {
  Status result;
  try {
    result = runTransaction(source, metadata, selfExtractionPath, appPath, window, machine, integrate);
  } catch (const std::bad_alloc&) {
    result = fail(Error::OutOfMemory);
  }
  if (!result) report(window, InstallStep::failed);
  return result;
}

Status runInstallTransaction(const Machine& machine, const ArchiveSource& source,
                             const InstallerMetadata& metadata,
                             std::string_view selfExtractionPath, std::string_view appPath,
                             ProgressWindow* window) {
  return runInstallTransactionWith(machine, source, metadata, selfExtractionPath, appPath, window,
                                   [&](std::string_view app, const InstallerMetadata& identity) {
                                     return runWindowsIntegration(machine, app, identity);
                                   });
}

Status extractArchiveWithRecipe(FileSystem& fs, ByteReader& compressed, std::string_view stagePath,
                                std::optional<std::string_view> hash) {
  if (auto name = recipeNameFor(hash); !name) return fail(name.error());
  HM_TRY_ASSIGN(auto stage, openDirectoryOwned(fs, FileHandle{}, stagePath));
  return unpackWithRecipe(fs, compressed, stage.get(), hash);
}

std::string installBundleName(const InstallerMetadata& metadata) {
  std::string out;
  out.reserve(metadata.name.size() + metadata.channel.size() + 1);
  for (char c : metadata.name) {
    if (c != ' ') out += c;
  }
  if (metadata.channel != "stable") {
    out += '-';
    out += metadata.channel;
  }
  return out;
}

void launchInstalledApp(std::string_view appPath) noexcept {
  try {
    auto launcher = toWide(std::string(appPath) + "\\bin\\launcher.exe");
    if (!launcher) {
      writeErrorDiagnostic("Warning: The application was installed, but it could not be launched: ",
                           launcher.error());
      return;
    }
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    UniqueHandle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 &inherit, OPEN_EXISTING, 0, nullptr));
    // The application may run for hours: it gets the null device and no other handle of
    // ours (such as the pipes our own starter may be reading our output from).
    // The launcher's only argument is its own path.
    std::wstring commandLine = L"\"" + *launcher + L"\"";
    const HANDLE inherited[1] = {nul.get()};
    common::ChildStart start;
    start.application = launcher->c_str();
    start.commandLine = commandLine.data();
    start.input = start.output = start.error = nul.get();
    if (nul) start.inherit = inherited;
    auto started = common::startChildProcess(start);
    if (!started && started.error().step != common::ChildStartStep::create) {
      // Without the handle list nothing is inherited at all (the standard handles then
      // stay unset rather than leak ours).
      start.inherit = {};
      started = common::startChildProcess(start);
    }
    if (!started) {
      // The step and the Win32 code go with the name, so that a start that failed once
      // can be explained.
      const common::ChildStartFailure& failure = started.error();
      const Error error = errorFromWin32(failure.code, {.fallback = Error::SpawnFailed});
      writeDiagnosticLine("Warning: The application was installed, but it could not be launched: error." +
                          std::string(errorName(error)) + " step=" +
                          common::childStartStepName(failure.step) +
                          " win32=" + std::to_string(failure.code));
      return;
    }
  } catch (...) {
    writeErrorDiagnostic("Warning: The application was installed, but it could not be launched: ",
                         Error::OutOfMemory);
  }
}

void printExtractionTarget(std::string_view path) noexcept {
  try {
    writeDiagnosticLine("Extracting to: " + std::string(path));
  } catch (...) {
  }
}

void printDone() noexcept { writeDiagnosticLine(" Done!"); }

void printRestoreFailure(Error error) noexcept {
  writeErrorDiagnostic("ERROR: Failed to restore previous application during rollback: ", error);
}

void printIncompleteRemovalFailure(Error error) noexcept {
  writeErrorDiagnostic("WARNING: Failed to remove incomplete application during rollback: ", error);
}

}  // namespace hm
