/*
 * Decides whether a path names a genuine install location and opens folders below it one level at
 * a time. The checks combine three steps: path rules applied to the text alone, a stat of the last
 * component, and a comparison of the real path with the one expected. resolveManagedPaths carries
 * the real path of each level down as the base for the next, then derives the remaining paths by
 * joining names. The open functions at the end hold a handle on each folder while they look up the
 * next name below it.
 */
#include "extractor/foundation/managed_paths.h"

#include <new>

#include "extractor/foundation/install_locations.h"
#include "extractor/foundation/path_rules.h"
#include "extractor/foundation/input_byte_rules.h"

namespace hm {
namespace {

// The empty folder handle makes statAt take `path` as an absolute path. Callers that need only one
// kind compare the result, so a link reports its own kind and fails that comparison.
Result<FileKind> statKind(FileSystem& fs, std::string_view path) {
  auto stat = fs.statAt(FileHandle{}, path);
  if (!stat) return fail(stat.error());
  return stat->kind;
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
  // A successful open is not enough, because a junction also opens as a folder. The stat on the
  // same handle tells the two apart without a second lookup by name.
  auto stat = fs.stat(owned.get());
  if (!stat) return fail(stat.error());
  if (stat->kind != FileKind::directory) return fail(Error::InvalidUninstallLocation);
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
  // pathParent yields nothing for a path without a parent, so that case is refused before the
  // dereference.
  if (!parent || !pathsEqualResolved(*parent, root)) return fail(Error::InvalidUpdatePath);
  const FileKind wanted = kind == ExpectedKind::directory ? FileKind::directory : FileKind::file;
  auto actual = statKind(fs, target);
  // A missing target and one of the wrong kind give the same error here, unlike the real-path
  // lookups below, whose own errors are passed on.
  if (!actual || *actual != wanted) return fail(Error::InvalidUpdatePath);
  auto rootReal = realPathOf(fs, root, FileKind::directory);
  if (!rootReal) return fail(rootReal.error());
  auto targetReal = realPathOf(fs, target, wanted);
  if (!targetReal) return fail(targetReal.error());
  try {
    // With root C:\a and target C:\a\b both real paths agree with the text. If C:\a were a
    // junction to D:\x, its own handle would still resolve to C:\a while the target resolved to
    // D:\x\b, and the comparison would fail.
    if (!pathsEqualResolved(*targetReal, joinPath(*rootReal, pathLeaf(target)))) {
      return fail(Error::InvalidUpdatePath);
    }
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  return {};
}

Result<std::string> realDirectoryPath(std::string_view path, std::optional<std::string_view> expected,
                                      FileSystem& fs) {
  auto kind = statKind(fs, path);
  if (!kind) return fail(kind.error());
  if (*kind != FileKind::directory) return fail(Error::InvalidUninstallLocation);
  auto real = realPathOf(fs, path, FileKind::directory);
  if (!real) return fail(real.error());
  // Without `expected` only the kind of the last component is checked, and the real path returned
  // can serve as the base for checking what lies below.
  if (expected && !pathsEqualResolved(*real, *expected)) {
    return fail(Error::InvalidUninstallLocation);
  }
  return real;
}

Status requireFileInTempDir(std::string_view path, FileSystem& fs) {
  if (!isAbsolutePath(path)) return fail(Error::InvalidUninstallLocation);
  auto kind = statKind(fs, path);
  if (!kind || *kind != FileKind::file) return fail(Error::InvalidUninstallLocation);
  try {
    auto tempDir = resolveTempDir();
    if (!tempDir) return fail(tempDir.error());
    // Both sides are resolved as text first, so that a trailing separator or a dot component in
    // either of them does not decide the parent comparison.
    auto resolvedTemp = resolvePathLexically(*tempDir);
    if (!resolvedTemp) return fail(resolvedTemp.error());
    auto resolvedPath = resolvePathLexically(path);
    if (!resolvedPath) return fail(resolvedPath.error());
    const auto parent = pathParent(*resolvedPath);
    if (!parent || !equalsIgnoringAsciiCase(*parent, *resolvedTemp)) {
      return fail(Error::InvalidUninstallLocation);
    }
    auto tempReal = realDirectoryPath(*resolvedTemp, std::nullopt, fs);
    if (!tempReal) return fail(tempReal.error());
    auto fileReal = realPathOf(fs, *resolvedPath, FileKind::file);
    if (!fileReal) return fail(fileReal.error());
    // The expected path starts from the real temporary folder, not from its text, so a temporary
    // folder that lies below a redirected one is still accepted.
    if (!pathsEqualResolved(*fileReal, joinPath(*tempReal, pathLeaf(*resolvedPath)))) {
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
    auto localAppData = resolveLocalAppData();
    if (!localAppData) return fail(localAppData.error());
    ManagedPaths paths;
    {
      auto resolved = resolvePathLexically(*localAppData);
      if (!resolved) return fail(resolved.error());
      paths.local_app_data = std::move(*resolved);
    }
    // A lone backslash names no drive or share, so nothing built on it would be a fixed location.
    if (!isAbsolutePath(paths.local_app_data) || paths.local_app_data == "\\") {
      return fail(Error::InvalidUninstallLocation);
    }
    paths.identifier_dir = joinPath(paths.local_app_data, identifier);
    {
      auto resolved = resolvePathLexically(installRoot);
      if (!resolved) return fail(resolved.error());
      paths.channel_root = std::move(*resolved);
    }
    const auto parent = pathParent(paths.channel_root);
    if (!parent) return fail(Error::InvalidUninstallLocation);
    // `leaf` is a view into paths.channel_root, which must therefore stay unchanged until
    // expectedRoot has been built.
    const std::string_view leaf = pathLeaf(paths.channel_root);
    // Resolution must leave the text as it was: C:\L\x\..\id\ch resolves to C:\L\id\ch, differs
    // from the input and is refused.
    if (!equalsIgnoringAsciiCase(installRoot, paths.channel_root)) {
      return fail(Error::InvalidUninstallLocation);
    }
    if (!pathsEqualResolved(*parent, paths.identifier_dir)) {
      return fail(Error::InvalidUninstallLocation);
    }
    if (!isValidNameComponent(leaf)) return fail(Error::InvalidUninstallLocation);

    // The first level has no expected value; its real path becomes the base. If it is D:\L, the
    // identifier folder must resolve to D:\L\id and the root to D:\L\id\ch, so a redirection at
    // either lower level breaks the chain.
    auto localReal = realDirectoryPath(paths.local_app_data, std::nullopt, fs);
    if (!localReal) return fail(localReal.error());
    const std::string expectedIdentifier = joinPath(*localReal, identifier);
    auto identifierReal = realDirectoryPath(paths.identifier_dir, expectedIdentifier, fs);
    if (!identifierReal) return fail(identifierReal.error());
    const std::string expectedRoot = joinPath(*identifierReal, leaf);
    auto rootReal = realDirectoryPath(paths.channel_root, expectedRoot, fs);
    if (!rootReal) return fail(rootReal.error());

    // From here on names are only joined. None of these entries is looked up, so a caller must
    // expect that they may be missing.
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

// The child is opened relative to the handle of its folder, so renaming the folder between the two
// opens cannot lead the second one elsewhere. The folder handle is needed only until the child is
// open.
Result<UniqueFileHandle> openDirChild(std::string_view folderPath, std::string_view childName,
                                      FileSystem& fs) {
  auto folder = openFolderLevel(fs, FileHandle{}, folderPath);
  if (!folder) return fail(folder.error());
  return openFolderLevel(fs, folder->get(), childName);
}

// `identifier` should be the one given to resolveManagedPaths, since the folder is looked up by
// this name and not through paths.identifier_dir.
Result<UniqueFileHandle> openChannelRoot(const ManagedPaths& paths, std::string_view identifier,
                                         FileSystem& fs) {
  auto identifierDir = openDirChild(paths.local_app_data, identifier, fs);
  if (!identifierDir) return fail(identifierDir.error());
  return openFolderLevel(fs, identifierDir->get(), pathLeaf(paths.channel_root));
}

}  // namespace hm
