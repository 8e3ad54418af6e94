/*
 * Takes Windows paths apart and joins them purely as text, without touching the disk. Upward steps
 * measure the root first and never cut into it, which makes repeated parent lookups end. The
 * install-root check climbs from the launcher's path one folder at a time and compares each name
 * with the expected layout. Base names and parents are views into the caller's path, while joined
 * and resolved paths are new strings.
 */
#include "launcher/launcher_paths.h"

#include "launcher/launcher_names.h"

namespace hm::launcher {
namespace {

bool isSeparator(char c) noexcept { return c == '\\' || c == '/'; }

bool isDriveLetter(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Length of the part of `path` that a walk upwards never leaves: "\\server\share\" (also
// "\\?\C:\" and "\\.\C:\"), "C:\", "C:" or a single leading separator.
std::size_t rootLength(std::string_view path) noexcept {
  const std::size_t n = path.size();
  if (n >= 2 && isSeparator(path[0]) && isSeparator(path[1])) {
    std::size_t i = 2;
    // Passes two components, each with its separator: "\\server\share\x" gives 15 and "\\?\C:\x"
    // gives 7. A path that ends early, such as "\\server", is all root.
    for (int part = 0; part < 2; ++part) {
      while (i < n && !isSeparator(path[i])) ++i;
      if (i < n) ++i;
    }
    return i;
  }
  if (n >= 1 && isSeparator(path[0])) return 1;
  // "C:\x" gives 3 and "C:x" gives 2, as the separator counts only when present.
  if (n >= 2 && isDriveLetter(path[0]) && path[1] == ':') return (n >= 3 && isSeparator(path[2])) ? 3 : 2;
  return 0;
}

std::size_t endWithoutTrailingSeparators(std::string_view path, std::size_t floor) noexcept {
  // `floor` is the root length, so the separator of "C:\" is not trimmed away.
  std::size_t end = path.size();
  while (end > floor && isSeparator(path[end - 1])) --end;
  return end;
}

bool isAbsolutePath(std::string_view path) noexcept {
  if (!path.empty() && isSeparator(path[0])) return true;
  // "C:x" is not absolute: Windows reads it against the current folder of drive C.
  return path.size() >= 3 && isDriveLetter(path[0]) && path[1] == ':' && isSeparator(path[2]);
}

}  // namespace

LResult<std::string> launcherFolderOf(std::string_view exePath) {
  const std::size_t last = exePath.find_last_of("\\/");
  // A bare file name tells nothing about its folder.
  if (last == std::string_view::npos) return lfail(LauncherError::InvalidExePath);
  // A launcher directly below a root keeps that root's separator ("\launcher.exe").
  if (last == 0) return std::string(exePath.substr(0, 1));
  return std::string(exePath.substr(0, last));
}

std::string joinPath(std::string_view base, std::string_view leaf) {
  std::string out(base);
  // Avoids a doubled separator after "C:\", and an empty base gives just the leaf instead of a
  // rooted path.
  if (!out.empty() && !isSeparator(out.back())) out.push_back('\\');
  out += leaf;
  return out;
}

std::string buildResourcesPath(std::string_view launcherFolder, std::string_view name) {
  // The ".." stays in the text for Windows to resolve: "D:\a\bin" and "x" give
  // "D:\a\bin\..\Resources\x".
  return joinPath(joinPath(joinPath(launcherFolder, ".."), "Resources"), name);
}

std::string buildVersionJsonPath(std::string_view launcherFolder) {
  return buildResourcesPath(launcherFolder, "version.json");
}

std::string_view pathBaseName(std::string_view path) noexcept {
  const std::size_t root = rootLength(path);
  const std::size_t end = endWithoutTrailingSeparators(path, root);
  // A bare root has no base name. For "C:\app\bin\" the root is 3, `end` is 10 and `start` moves
  // back to 7, giving "bin".
  if (end <= root) return {};
  std::size_t start = end;
  while (start > root && !isSeparator(path[start - 1])) --start;
  return path.substr(start, end - start);
}

std::optional<std::string_view> pathParent(std::string_view path) noexcept {
  const std::size_t root = rootLength(path);
  std::size_t end = endWithoutTrailingSeparators(path, root);
  if (end <= root) return std::nullopt;
  while (end > root && !isSeparator(path[end - 1])) --end;
  while (end > root && isSeparator(path[end - 1])) --end;
  // The two loops drop the last name, then the separators before it: "C:\app\bin" goes from 10 to
  // 7 to 6, giving "C:\app". From "C:\app" they stop at 3, so the parent is "C:\", while a lone
  // "app" has no root and no parent.
  if (end <= root) {
    if (root == 0) return std::nullopt;
    return path.substr(0, root);
  }
  return path.substr(0, end);
}

LResult<std::string> resolveLauncherInstallRoot(std::string_view exePath, std::string_view identifier,
                                                std::string_view channel) {
  // The channel is only checked for being known; it plays no part in the path comparison.
  if (!isValidPathSegment(identifier) || !isKnownChannel(channel)) {
    return lfail(LauncherError::InvalidInstallIdentity);
  }
  const auto bad = lfail(LauncherError::InvalidInstallLocation);
  if (!isAbsolutePath(exePath)) return bad;
  // An absolute path holds at least one separator, so this position always exists. The name
  // comparison is exact, so "Launcher.exe" is refused.
  const std::size_t lastSeparator = exePath.find_last_of("\\/");
  if (exePath.substr(lastSeparator + 1) != "launcher.exe") return bad;
  std::size_t start = 0;
  // The climb below works on text alone, where a "." or ".." would be mistaken for a folder name,
  // so such components are refused first. After the last component `start` is one past the size,
  // which ends the loop.
  while (start <= exePath.size()) {
    std::size_t stop = exePath.find_first_of("\\/", start);
    if (stop == std::string_view::npos) stop = exePath.size();
    const std::string_view component = exePath.substr(start, stop - start);
    if (component == "." || component == "..") return bad;
    start = stop + 1;
  }

  // With identifier "ident", "D:\Data\ident\Root\app\bin\launcher.exe" passes "bin", "app", "Root"
  // and "ident" in turn and yields "D:\Data\ident\Root".
  const auto bin = pathParent(exePath);
  if (!bin || pathBaseName(*bin) != "bin") return bad;
  const auto app = pathParent(*bin);
  if (!app || pathBaseName(*app) != "app") return bad;
  const auto root = pathParent(*app);
  // "C:\app\bin\launcher.exe" fails here: the climb reaches "C:\", whose base name is empty.
  if (!root || !isValidInstallRootName(pathBaseName(*root))) return bad;
  const auto identifierFolder = pathParent(*root);
  if (!identifierFolder || pathBaseName(*identifierFolder) != identifier) return bad;
  if (!pathParent(*identifierFolder)) return bad;
  // Copied because `root` is a view into `exePath`.
  return std::string(*root);
}

}  // namespace hm::launcher
