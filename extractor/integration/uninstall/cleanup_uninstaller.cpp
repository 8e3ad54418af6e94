// The clean-up copy that finishes an uninstall from the temporary folder: it proves that
// it is such a copy and that its arguments name the install it was made for, removes the
// registry entry, then "uninstall.exe" and the manifest (or the whole install root), and
// finally leaves a script behind that deletes this copy once it has exited. When a
// removal fails after the registry entry is gone, the records are put back so that the
// user can uninstall again.
#include <string>

#include "extractor/foundation/install_mutex.h"
#include "extractor/foundation/managed_paths.h"
#include "extractor/foundation/path_rules.h"
#include "extractor/foundation/input_byte_rules.h"
#include "extractor/integration/uninstall/uninstall_modes.h"
#include "extractor/integration/temporary_copies/cleanup_script.h"
#include "extractor/integration/uninstall/delete_retries.h"
#include "extractor/integration/manifest/uninstall_manifest.h"
#include "extractor/integration/temporary_copies/uninstall_names.h"
#include "extractor/integration/shell/uninstall_registry.h"
#include "extractor/integration/windows_integration/uninstall_file_steps.h"
#include "extractor/integration/windows_integration/windows_integration.h"

namespace hm {
namespace {

// Best effort: every failure ends it silently, the caller reports the original error.
void restoreUninstallerFiles(const Machine& machine, std::string_view ownPath, FileHandle identifierDir,
                             const ManagedPaths& paths, const UninstallManifest& manifest) {
  FileSystem& fs = machine.fs;
  std::string_view leaf = pathLeaf(paths.channel_root);
  Status made = fs.makeDirectory(identifierDir, leaf);
  if (!made && made.error() != Error::PathAlreadyExists) return;
  auto leafDir = openDirectoryOwned(fs, identifierDir, leaf);
  if (!leafDir) return;
  if (!copyManagerIntoInstall(machine, ownPath, paths.uninstall_exe_path)) return;
  if (!writeUninstallManifest(fs, paths.uninstall_manifest_path, manifest)) return;
  (void)machine.shell.registerEntry(manifest, paths.app_dir, paths.uninstall_exe_path);
}

// The install the arguments name, as its manifest describes it: the manifest read under
// the mutex for the root "uninstall.exe" lies in, and both paths of the arguments the
// ones that root's layout gives.
struct CleanupTarget {
  UninstallManifest manifest;
  ManagedPaths paths;
};

Result<CleanupTarget> readCleanupTarget(const Machine& machine, const std::string& installRoot,
                                        const CleanupUninstallerCommand& command) {
  HM_TRY_ASSIGN(auto manifest, readUninstallManifest(machine.manifestReading(), command.manifestPath, installRoot));
  HM_TRY_ASSIGN(auto paths, resolveManagedPaths(installRoot, manifest.identifier, manifest.channel, machine.fs));
  if (!pathsEqualResolved(command.uninstallExePath, paths.uninstall_exe_path) ||
      !pathsEqualResolved(command.manifestPath, paths.uninstall_manifest_path)) {
    return fail(Error::InvalidUninstallLocation);
  }
  return CleanupTarget{std::move(manifest), std::move(paths)};
}

// A registration refresh since the uninstall began means these records are no longer the
// ones the uninstall was asked for.
bool holdsTheUninstallsNonce(const UninstallManifest& manifest, const CleanupUninstallerCommand& command) {
  return isHex32(manifest.install_nonce) && isHex32(command.installNonce) &&
         manifest.install_nonce == command.installNonce;
}

// The identifier folder and the channel root below it, each reached without following a
// link, the root holding "uninstall.exe" and the manifest as regular files.
struct CleanupFolders {
  UniqueFileHandle identifier;
  UniqueFileHandle channelRoot;
};

Result<CleanupFolders> openCleanupFolders(FileSystem& fs, const CleanupTarget& target) {
  HM_TRY_ASSIGN(auto identifierDir, openDirChild(target.paths.local_app_data, target.manifest.identifier, fs));
  auto leafDir = openDirectoryOwned(fs, identifierDir.get(), pathLeaf(target.paths.channel_root));
  if (!leafDir) {
    Error e = leafDir.error();
    return fail(e == Error::NotDir || e == Error::SymLinkLoop ? Error::InvalidUninstallLocation : e);
  }
  HM_TRY_ASSIGN(auto leafStat, fs.stat(leafDir->get()));
  if (leafStat.kind != FileKind::directory) return fail(Error::InvalidUninstallLocation);
  HM_TRY_ASSIGN(auto exe, openRegularFile(fs, leafDir->get(), "uninstall.exe", Error::InvalidUninstallLocation));
  HM_TRY_ASSIGN(auto doc, openRegularFile(fs, leafDir->get(), kUninstallManifestFileName,
                                          Error::InvalidUninstallManifest));
  return CleanupFolders{std::move(identifierDir), std::move(*leafDir)};
}

// The whole channel root with the data, else "uninstall.exe" and then the manifest.
Status removeUninstallRecords(const Machine& machine, const CleanupFolders& folders, std::string_view leaf,
                              bool deleteData) {
  FileSystem& fs = machine.fs;
  if (deleteData) return deleteTreeWithRetries(fs, folders.identifier.get(), leaf, treeDeletionRetries(machine.pause));
  HM_TRY(deleteFileWithRetries(fs, folders.channelRoot.get(), "uninstall.exe", fileDeletionRetries(machine.pause)));
  return deleteFileWithRetries(fs, folders.channelRoot.get(), kUninstallManifestFileName,
                               fileDeletionRetries(machine.pause));
}

Status cleanUp(const Machine& machine, const std::string& ownPath,
               const CleanupUninstallerCommand& command) {
  FileSystem& fs = machine.fs;
  auto root = pathParent(command.uninstallExePath);
  if (!root) return fail(Error::InvalidUninstallLocation);
  std::string installRoot(*root);

  HM_TRY_ASSIGN(auto mutex, acquireInstallMutex(installRoot, kWaitForever));
  HM_TRY_ASSIGN(auto target, readCleanupTarget(machine, installRoot, command));
  if (!holdsTheUninstallsNonce(target.manifest, command)) return {};  // leave everything as it is
  const ManagedPaths& paths = target.paths;
  std::string_view leaf = pathLeaf(paths.channel_root);
  HM_TRY_ASSIGN(auto folders, openCleanupFolders(fs, target));
  if (command.deleteData) folders.channelRoot.reset();

  HM_TRY(machine.shell.deleteEntry(target.manifest.identifier, target.manifest.channel));
  Status removed = removeUninstallRecords(machine, folders, leaf, command.deleteData);
  if (!removed) {
    folders.channelRoot.reset();
    restoreUninstallerFiles(machine, ownPath, folders.identifier.get(), paths, target.manifest);
    (void)machine.shell.registerEntry(target.manifest, paths.app_dir, paths.uninstall_exe_path);
    return removed;
  }

  if (!command.deleteData) {
    folders.channelRoot.reset();
    (void)fs.remove(folders.identifier.get(), leaf);  // only when nothing else is left in it
  }
  folders.identifier.reset();
  (void)fs.remove(FileHandle{}, paths.identifier_dir);  // only when it holds no other install
  return {};
}

}  // namespace

Status runCleanupUninstaller(const Machine& machine, const CleanupUninstallerCommand& command,
                             const Environment&) {
  try {
    FileSystem& fs = machine.fs;
    HM_TRY_ASSIGN(auto ownPath, machine.paths.ownExecutablePath());
    if (!isHex32(command.installNonce)) return fail(Error::InvalidArguments);
    if (!isCleanupCopyName(pathLeaf(ownPath))) return fail(Error::InvalidUninstallLocation);
    HM_TRY(requireFileInTempDir(ownPath, fs));
    // From here on this copy is a genuine clean-up copy: whatever happens, it deletes
    // itself once it has exited.
    Status result;
    try {
      result = cleanUp(machine, ownPath, command);
    } catch (const std::bad_alloc&) {
      result = fail(Error::OutOfMemory);
    }
    (void)spawnCleanupScript(machine, ownPath);
    return result;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace hm
