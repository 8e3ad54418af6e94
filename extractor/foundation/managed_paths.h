#pragma once
// The owned paths of one install root and the checks that a location is genuine: that it
// exists as the kind expected, is not itself a link or junction, and is not reached
// through one (its real path equals the path it was reached by). The checks go through
// the file layer (`FileSystem`, the native one unless a test passes another), stat
// without following links and change nothing on disk. They are not atomic with respect to
// other processes: callers hold the per-install mutex or the prepare lock where needed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "extractor/foundation/error.h"
#include "extractor/foundation/native_files.h"

namespace hm {

// The nine paths of one install root, in this order.
struct ManagedPaths {
  std::string local_app_data;           // lexical resolution of resolveLocalAppData()
  std::string identifier_dir;           // local_app_data \ identifier
  std::string channel_root;             // lexical resolution of the install root
  std::string app_dir;                  // channel_root \ app
  std::string self_extraction_dir;      // channel_root \ self-extraction
  std::string update_bat_path;          // channel_root \ update.bat
  std::string uninstall_exe_path;       // channel_root \ uninstall.exe
  std::string uninstall_manifest_path;  // channel_root \ .hollowmere-uninstall.json
  std::string app_uninstaller_path;     // app_dir \ Resources \ uninstall
};

// Checks `installRoot` and builds its `ManagedPaths`. The root must be absolute and
// canonical (equal to its lexical resolution, ASCII case ignored), `identifier` and
// `channel` valid name components, the root's parent the identifier folder below the
// local application-data folder, and its leaf a valid name component; each of the three
// levels must exist as a real folder (not a link) reached without any redirection.
// Broken rules: `InvalidUninstallLocation`; a missing level: the stat's error
// (`FileNotFound`); environment errors (`EnvironmentVariableNotFound`) pass through.
Result<ManagedPaths> resolveManagedPaths(std::string_view installRoot, std::string_view identifier,
                                         std::string_view channel,
                                         FileSystem& fs);

// Empties all nine paths.
void freeManagedPaths(ManagedPaths& paths) noexcept;

// Absolute kind, no NUL byte, equal to its lexical resolution ignoring ASCII case;
// else `InvalidUpdatePath`.
Status requireCanonicalAbsolutePath(std::string_view path);

// The path (stat without following links) is a folder; any failure: `InvalidUpdatePath`.
Status requireDirectory(std::string_view path, FileSystem& fs);

enum class ExpectedKind : std::uint8_t { directory, file };

// `target` is a canonical absolute path whose parent is `root` (also canonical), exists
// as `kind` itself (not a link), and its real path is the root's real path joined with
// its base name. Broken rules: `InvalidUpdatePath`; real-path failures pass through.
Status requireDirectChild(std::string_view root, std::string_view target, ExpectedKind kind,
                          FileSystem& fs);

// The real path of the folder `path` (stat without following links; a stat failure such as
// `FileNotFound` passes through; a link, a junction or a non-folder is
// `InvalidUninstallLocation`). With `expected`, the real path must equal it
// (`pathsEqualResolved`), else `InvalidUninstallLocation`.
Result<std::string> realDirectoryPath(std::string_view path,
                                      std::optional<std::string_view> expected,
                                      FileSystem& fs);

// `path` is an absolute path of a regular file (not a link) directly in the temporary
// folder (`resolveTempDir`), and its real path is the temporary folder's real path joined
// with its base name. Broken rules: `InvalidUninstallLocation`.
Status requireFileInTempDir(std::string_view path, FileSystem& fs);

// A folder handle (listable, not following a reparse point) on `childName` below the
// folder `folderPath`. `NotDir` and `SymLinkLoop` become `InvalidUninstallLocation`;
// other failures (`FileNotFound` included) pass through.
Result<UniqueFileHandle> openDirChild(std::string_view folderPath, std::string_view childName,
                                      FileSystem& fs);

// The channel root reached one level at a time without following links: the identifier
// folder below `paths.local_app_data`, then the channel root's leaf below it. Failures
// as `openDirChild`.
Result<UniqueFileHandle> openChannelRoot(const ManagedPaths& paths, std::string_view identifier,
                                         FileSystem& fs);

}  // namespace hm
