#include "extractor/foundation/managed_paths.h"

#include <new>

#include "extractor/foundation/install_locations.h"
#include "extractor/foundation/path_rules.h"
#include "extractor/foundation/input_byte_rules.h"

namespace hm {
namespace {

Result<FileKind> statKind(FileSystem& fs, std::string_view path) {
  HM_TRY_ASSIGN(auto stat, fs.statAt(FileHandle{}, path));
  return stat.kind;
}

// The real path of the object at `path` (its last component opened without following a
// link; everything above resolved by the system, which is what the comparison catches).
Result<std::string> realPathOf(FileSystem& fs, std::string_view path, FileKind kind) {
  // Result needs a value before the branches run; both of them overwrite this one.
  Result<FileHandle> handle = fail(Error::Unexpected);
  if (kind == FileKind::directory) {
    handle = fs.openDirectory(FileHandle{}, path);
  } else {
    OpenFileOptions options;
    // The handle serves only to ask for a path, so other users of the file are not kept from
    // reading, writing or deleting it meanwhile.
    options.share = shareAll;
    handle = fs.openFile(FileHandle{}, path, options);
  }
  if (!handle) return fail(handle.error());
  UniqueFileHandle owned(fs, *handle);
  return fs.realPath(owned.get());
}

Error mapFolderOpenError(Error error) noexcept {
  return (error == Error::NotDir || error == Error::SymLinkLoop) ? Error::InvalidUninstallLocation
                                                                  : error;
}

// Opens `name` below `dir` (or the absolute path `name` when `dir` is empty) as a folder
// handle that refuses to stand on a link: the link itself would be opened, and nothing
// below it would be the folder the caller means.
Result<UniqueFileHandle> openFolderLevel(FileSystem& fs, FileHandle dir, std::string_view name) {
  OpenDirOptions options;
  options.listing = true;
  auto handle = fs.openDirectory(dir, name, options);
  if (!handle) return fail(mapFolderOpenError(handle.error()));
  UniqueFileHandle owned(fs, *handle);
  HM_TRY_ASSIGN(auto stat, fs.stat(owned.get()));
  if (stat.kind != FileKind::directory) return fail(Error::InvalidUninstallLocation);
  return owned;
}

}  // namespace

Status requireCanonicalAbsolutePath(std::string_view path) {
  if (!isCanonicalAbsolutePath(path)) return fail(Error::InvalidUpdatePath);
  return {};
}

Status requireDirectory(std::string_view path, FileSystem& fs) {
  auto kind = statKind(fs, path);
  if (!kind || *kind != FileKind::directory) return fail(Error::InvalidUpdatePath);
  return {};
}

Status requireDirectChild(std::string_view root, std::string_view target, ExpectedKind kind,
                          FileSystem& fs) {
  HM_TRY(requireCanonicalAbsolutePath(root));
  HM_TRY(requireCanonicalAbsolutePath(target));
  const auto parent = pathParent(target);
  if (!parent || !pathsEqualResolved(*parent, root)) return fail(Error::InvalidUpdatePath);
  const FileKind wanted = kind == ExpectedKind::directory ? FileKind::directory : FileKind::file;
  auto actual = statKind(fs, target);
  if (!actual || *actual != wanted) return fail(Error::InvalidUpdatePath);
  HM_TRY_ASSIGN(auto rootReal, realPathOf(fs, root, FileKind::directory));
  HM_TRY_ASSIGN(auto targetReal, realPathOf(fs, target, wanted));
  try {
    if (!pathsEqualResolved(targetReal, joinPath(rootReal, pathLeaf(target)))) {
      return fail(Error::InvalidUpdatePath);
    }
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  return {};
}

Result<std::string> realDirectoryPath(std::string_view path, std::optional<std::string_view> expected,
                                      FileSystem& fs) {
  HM_TRY_ASSIGN(auto kind, statKind(fs, path));
  if (kind != FileKind::directory) return fail(Error::InvalidUninstallLocation);
  HM_TRY_ASSIGN(auto real, realPathOf(fs, path, FileKind::directory));
  if (expected && !pathsEqualResolved(real, *expected)) {
    return fail(Error::InvalidUninstallLocation);
  }
  return real;
}

Status requireFileInTempDir(std::string_view path, FileSystem& fs) {
  if (!isAbsolutePath(path)) return fail(Error::InvalidUninstallLocation);
  auto kind = statKind(fs, path);
  if (!kind || *kind != FileKind::file) return fail(Error::InvalidUninstallLocation);
  try {
    HM_TRY_ASSIGN(auto tempDir, resolveTempDir());
    HM_TRY_ASSIGN(auto resolvedTemp, resolvePathLexically(tempDir));
    HM_TRY_ASSIGN(auto resolvedPath, resolvePathLexically(path));
    const auto parent = pathParent(resolvedPath);
    if (!parent || !equalsIgnoringAsciiCase(*parent, resolvedTemp)) {
      return fail(Error::InvalidUninstallLocation);
    }
    HM_TRY_ASSIGN(auto tempReal, realDirectoryPath(resolvedTemp, std::nullopt, fs));
    HM_TRY_ASSIGN(auto fileReal, realPathOf(fs, resolvedPath, FileKind::file));
    if (!pathsEqualResolved(fileReal, joinPath(tempReal, pathLeaf(resolvedPath)))) {
      return fail(Error::InvalidUninstallLocation);
    }
    return {};
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Result<ManagedPaths> resolveManagedPaths(std::string_view installRoot, std::string_view identifier,
                                         std::string_view channel, FileSystem& fs) {
  try {
    if (!isAbsolutePath(installRoot) || !isValidNameComponent(identifier) ||
        !isValidNameComponent(channel)) {
      return fail(Error::InvalidUninstallLocation);
    }
    HM_TRY_ASSIGN(auto localAppData, resolveLocalAppData());
    ManagedPaths paths;
    {
      HM_TRY_ASSIGN(auto resolved, resolvePathLexically(localAppData));
      paths.local_app_data = std::move(resolved);
    }
    if (!isAbsolutePath(paths.local_app_data) || paths.local_app_data == "\\") {
      return fail(Error::InvalidUninstallLocation);
    }
    paths.identifier_dir = joinPath(paths.local_app_data, identifier);
    {
      HM_TRY_ASSIGN(auto resolved, resolvePathLexically(installRoot));
      paths.channel_root = std::move(resolved);
    }
    const auto parent = pathParent(paths.channel_root);
    if (!parent) return fail(Error::InvalidUninstallLocation);
    const std::string_view leaf = pathLeaf(paths.channel_root);
    if (!equalsIgnoringAsciiCase(installRoot, paths.channel_root)) {
      return fail(Error::InvalidUninstallLocation);
    }
    if (!pathsEqualResolved(*parent, paths.identifier_dir)) {
      return fail(Error::InvalidUninstallLocation);
    }
    if (!isValidNameComponent(leaf)) return fail(Error::InvalidUninstallLocation);

    HM_TRY_ASSIGN(auto localReal, realDirectoryPath(paths.local_app_data, std::nullopt, fs));
    const std::string expectedIdentifier = joinPath(localReal, identifier);
    HM_TRY_ASSIGN(auto identifierReal, realDirectoryPath(paths.identifier_dir, expectedIdentifier, fs));
    const std::string expectedRoot = joinPath(identifierReal, leaf);
    HM_TRY(realDirectoryPath(paths.channel_root, expectedRoot, fs));

    paths.app_dir = joinPath(paths.channel_root, "app");
    paths.self_extraction_dir = joinPath(paths.channel_root, "self-extraction");
    paths.update_bat_path = joinPath(paths.channel_root, "update.bat");
    paths.uninstall_exe_path = joinPath(paths.channel_root, "uninstall.exe");
    paths.uninstall_manifest_path = joinPath(paths.channel_root, ".hollowmere-uninstall.json");
    paths.app_uninstaller_path = joinPath({paths.app_dir, "Resources", "uninstall"});
    return paths;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

void freeManagedPaths(ManagedPaths& paths) noexcept { paths = ManagedPaths{}; }

Result<UniqueFileHandle> openDirChild(std::string_view folderPath, std::string_view childName,
                                      FileSystem& fs) {
  HM_TRY_ASSIGN(auto folder, openFolderLevel(fs, FileHandle{}, folderPath));
  return openFolderLevel(fs, folder.get(), childName);
}

Result<UniqueFileHandle> openChannelRoot(const ManagedPaths& paths, std::string_view identifier,
                                         FileSystem& fs) {
  HM_TRY_ASSIGN(auto identifierDir, openDirChild(paths.local_app_data, identifier, fs));
  return openFolderLevel(fs, identifierDir.get(), pathLeaf(paths.channel_root));
}

}  // namespace hm
