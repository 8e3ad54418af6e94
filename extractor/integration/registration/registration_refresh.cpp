// The two registration refreshes: the uninstall manifest rewritten with a new nonce and
// the uninstall registry entry registered again, without touching the application files
// or the shortcuts. One runs as the bundle's copy of the manager or as "uninstall.exe";
// the other as a temporary copy made by the application after an update, which also puts
// the new bundle's manager in place as "uninstall.exe" and deletes itself at the end.
#include <string>

#include "extractor/foundation/install_mutex.h"
#include "extractor/foundation/managed_paths.h"
#include "extractor/foundation/path_rules.h"
#include "extractor/integration/registration/registration_modes.h"
#include "extractor/integration/temporary_copies/cleanup_script.h"
#include "extractor/integration/windows_integration/manager_location.h"
#include "extractor/integration/manifest/uninstall_manifest.h"
#include "extractor/integration/temporary_copies/uninstall_names.h"
#include "extractor/integration/shell/uninstall_registry.h"
#include "extractor/integration/windows_integration/uninstall_file_steps.h"
#include "extractor/integration/windows_integration/windows_integration.h"

namespace hm {
namespace {

UninstallManifest refreshedManifest(const UninstallManifest& old, const ManagedPaths& paths) {
  UninstallManifest fresh = old;
  fresh.schema_version = 1;
  fresh.install_nonce = generateInstallNonce();
  if (!fresh.install_root_name) fresh.install_root_name = std::string(pathLeaf(paths.channel_root));
  fresh.data_path_versions = std::vector<std::uint32_t>{1};
  return fresh;
}

// Writes the refreshed records; on failure, with `rollBack`, puts the old ones back.
Status publishRefresh(const Machine& machine, const UninstallManifest& old, const UninstallManifest& fresh,
                      const ManagedPaths& paths, bool rollBack) {
  Status result = writeUninstallManifest(machine.fs, paths.uninstall_manifest_path, fresh);
  if (result) result = machine.shell.registerEntry(fresh, paths.app_dir, paths.uninstall_exe_path);
  if (!result && rollBack) {
    (void)writeUninstallManifest(machine.fs, paths.uninstall_manifest_path, old);
    (void)machine.shell.registerEntry(old, paths.app_dir, paths.uninstall_exe_path);
  }
  return result;
}

Status refresh(const Machine& machine) {
  FileSystem& fs = machine.fs;
  HM_TRY_ASSIGN(auto ownPath, machine.paths.ownExecutablePath());
  HM_TRY_ASSIGN(auto location, resolveManagerInstallRoot(ownPath, true, fs));
  const std::string& root = location.installRoot;

  HM_TRY_ASSIGN(auto mutex, acquireInstallMutex(root, kWaitForever));
  HM_TRY_ASSIGN(auto manifest, readUninstallManifest(machine.manifestReading(),
                                                    joinPath(root, kUninstallManifestFileName), root));
  HM_TRY_ASSIGN(auto paths, resolveManagedPaths(root, manifest.identifier, manifest.channel, fs));
  const std::string& expectedSelf =
      location.isBundledCopy ? paths.app_uninstaller_path : paths.uninstall_exe_path;
  if (!pathsEqualResolved(ownPath, expectedSelf)) return fail(Error::InvalidUninstallLocation);
  HM_TRY_ASSIGN(auto channelRoot, openChannelRoot(paths, manifest.identifier, fs));

  if (location.isBundledCopy) {
    HM_TRY(attestBundledManager(fs, paths));
    HM_TRY(copyManagerIntoInstall(machine, ownPath, paths.uninstall_exe_path));
  } else {
    auto stat = fs.statAt(channelRoot.get(), "uninstall.exe");
    if (!stat || stat->kind != FileKind::file) return fail(Error::InvalidUninstallLocation);
  }
  UninstallManifest fresh = refreshedManifest(manifest, paths);
  // As "uninstall.exe" nothing is rolled back: the new nonce stays, so an uninstall begun
  // before this refresh no longer matches it.
  return publishRefresh(machine, manifest, fresh, paths, location.isBundledCopy);
}

Status refreshFromUpdate(const Machine& machine, const std::string& ownPath, std::string_view installRoot) {
  FileSystem& fs = machine.fs;
  HM_TRY_ASSIGN(auto mutex, acquireInstallMutex(installRoot, kWaitForever));
  std::string manifestPath = joinPath(installRoot, kUninstallManifestFileName);
  HM_TRY_ASSIGN(auto manifest, readUninstallManifest(machine.manifestReading(), manifestPath, installRoot));
  HM_TRY_ASSIGN(auto paths, resolveManagedPaths(installRoot, manifest.identifier, manifest.channel, fs));
  if (!pathsEqualResolved(installRoot, paths.channel_root) ||
      !pathsEqualResolved(manifestPath, paths.uninstall_manifest_path)) {
    return fail(Error::InvalidUninstallLocation);
  }
  HM_TRY_ASSIGN(auto channelRoot, openChannelRoot(paths, manifest.identifier, fs));
  HM_TRY(attestBundledManager(fs, paths));
  HM_TRY(fileOrAbsent(fs, channelRoot.get(), "uninstall.exe", Error::InvalidUninstallLocation));
  UninstallManifest fresh = refreshedManifest(manifest, paths);

  // From here on the temporary copy deletes itself, whatever the outcome.
  Status result;
  try {
    result = copyManagerIntoInstall(machine, paths.app_uninstaller_path, paths.uninstall_exe_path);
    if (result) result = publishRefresh(machine, manifest, fresh, paths, true);
  } catch (const std::bad_alloc&) {
    result = fail(Error::OutOfMemory);
  }
  channelRoot.reset();
  mutex.release();
  (void)spawnCleanupScript(machine, ownPath);
  return result;
}

}  // namespace

Status runRefreshRegistration(const Machine& machine, const RefreshRegistrationCommand&,
                              const Environment&) {
  try {
    return refresh(machine);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Status runRefreshRegistrationFromUpdate(const Machine& machine,
                                        const RefreshRegistrationFromUpdateCommand& command,
                                        const Environment&) {
  try {
    FileSystem& fs = machine.fs;
    HM_TRY_ASSIGN(auto ownPath, machine.paths.ownExecutablePath());
    if (!isAbsolutePath(ownPath)) return fail(Error::InvalidUninstallLocation);
    if (!isRefreshFromUpdateCopyName(pathLeaf(ownPath))) return fail(Error::InvalidUninstallLocation);
    HM_TRY(requireFileInTempDir(ownPath, fs));
    // The root must be given in its canonical form: no "." or "..", no doubled or
    // trailing separator.
    if (!isCanonicalAbsolutePath(command.installRoot)) return fail(Error::InvalidUninstallLocation);
    return refreshFromUpdate(machine, ownPath, command.installRoot);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace hm
