#pragma once
// Making an application bundle that lies in "<install root>\app" known to Windows: the
// uninstall manager copied to "uninstall.exe", a fresh uninstall manifest, the desktop and
// Start-menu shortcuts to the bundle's launcher, and the uninstall registry entry.

#include <string>
#include <string_view>
#include <vector>

#include "extractor/foundation/error.h"
#include "extractor/foundation/bundle_identity.h"
#include "extractor/foundation/native_files.h"
#include "extractor/integration/shell/machine.h"

namespace hm {

struct ManagedPaths;
class FileSystem;

// Integrates the bundle at `appPath` (the absolute "<install root>\app") for the request's
// identifier, name, channel and install_root_name. Takes the per-install mutex (again,
// without blocking, when this thread already holds it). Each step is announced through
// `announceBootstrapStep` ("windows integration: ..."). A failure while writing the
// shortcuts or the registry entry deletes both shortcut paths; nothing else is undone.
Status runWindowsIntegration(const Machine& machine, std::string_view appPath,
                             const BundleIdentity& request);

// Integration's checks of a request that need no file system, made again by the
// installer before it changes anything: a valid identifier, a known channel and a valid
// application name; and an install root whose leaf is the channel, the recorded
// install_root_name or, without one, the application name.
bool integrationAcceptsIdentity(const BundleIdentity& request) noexcept;
bool integrationAcceptsRootLeaf(std::string_view installRoot, const BundleIdentity& request) noexcept;

// The installer names an application's shortcuts after the package's name, a bootstrap
// after the bundle's displayName: the shortcut file names of the bundle's version metadata
// ("<appDir>\Resources\version.json", name and displayName) other than that of
// `shownName`, under which shortcuts to the same launcher may exist. Empty when the
// metadata cannot be read or does not belong to this identifier and channel.
std::vector<std::string> otherBundleShortcutFileNames(FileSystem& fs, std::string_view appDir,
                                                      std::string_view identifier,
                                                      std::string_view channel, std::string_view shownName);

// Proves that the bundle's "Resources\uninstall" is a genuine regular file inside the
// genuine install root (real paths of the channel root, "app" and "Resources" agree;
// `InvalidUninstallLocation`, `InvalidUninstallManager`). Changes nothing.
Status attestBundledManager(FileSystem& fs, const ManagedPaths& paths);

// Makes every missing folder along the absolute `path` (the shell folders before the
// shortcuts go in). An existing folder, or a junction or folder link standing for one, is
// fine; another kind of entry is `NotDir`.
Status createFolderChain(FileSystem& fs, std::string_view path);

// Copies an executable over `destination` through a temporary file and a replacing,
// write-through rename: the destination is the old file or the complete new one.
// `WindowsManagerCopyFailed` when the copy fails.
Status copyManagerFile(std::string_view source, std::string_view destination);

// Removes what copies to the absolute `destination` left beside it when they were cut off
// before their rename (`isCopyTemporaryName`): regular files only, best effort (a file
// that cannot be removed is named in a warning). Only for a destination that no one
// writes without the lock the caller holds.
void removeAbandonedCopies(FileSystem& fs, std::string_view destination) noexcept;

// The copy of the uninstall manager over the install root's "uninstall.exe" that every
// mode writing it makes (integration, the registration refreshes, the clean-up's restore),
// each holding the per-install mutex: the abandoned copies first, then
// `machine.paths.copyFile`.
Status copyManagerIntoInstall(const Machine& machine, std::string_view source, std::string_view destination);

}  // namespace hm
