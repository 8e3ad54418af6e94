#include "extractor/foundation/path_rules.h"

#include <new>
#include <vector>

#include "extractor/foundation/input_byte_rules.h"

namespace hm {
namespace {

bool isDeviceMarker(char c) noexcept { return c == '?' || c == '.'; }

// Classification accepts any byte before ':' as a drive, so a byte that is not a lowercase letter
// must pass through unchanged.
char upperDriveLetter(char c) noexcept {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// The root of a path as resolution writes it, and how many input bytes it covers.
struct PathRoot {
  PathKind kind = PathKind::relative;
  std::string text;            // written form ("C:\", "\\server\share", "\\?\", "")
  // Can differ from text.size(): "\\srv\\share\x" has a 12-byte root, written as the 11 bytes
  // "\\srv\share".
  std::size_t rawLength = 0;   // bytes of the input that the root covers
  bool endsWithSeparator = false;
  // 0 can mean "none" because a drive never starts before offset 4.
  std::size_t driveAt = 0;     // local device paths: where the drive letter is, if any
};

std::size_t componentEnd(std::string_view path, std::size_t from) noexcept {
  while (from < path.size() && !isPathSeparator(path[from])) ++from;
  return from;
}

std::size_t skipSeparators(std::string_view path, std::size_t from) noexcept {
  while (from < path.size() && isPathSeparator(path[from])) ++from;
  return from;
}

// Only the lengths and kind; the written form is built by `parseRoot`.
PathRoot parseRootShape(std::string_view path) {
  PathRoot root;
  root.kind = classifyPath(path);
  switch (root.kind) {
    case PathKind::relative:
      break;
    case PathKind::rooted:
      root.rawLength = 1;
      root.endsWithSeparator = true;
      break;
    case PathKind::driveRelative:
      root.rawLength = 2;
      break;
    case PathKind::driveAbsolute:
      root.rawLength = 3;
      root.endsWithSeparator = true;
      break;
    case PathKind::rootLocalDevice:
      root.rawLength = 3;
      break;
    case PathKind::localDevice: {
      root.rawLength = 4;
      root.endsWithSeparator = true;
      // A drive right after the device prefix belongs to the root, so ".." cannot leave it.
      const std::size_t drive = skipSeparators(path, 4);
      if (drive + 2 <= path.size() && path[drive + 1] == ':' && !isPathSeparator(path[drive])) {
        // "\\?\c:" becomes a 6-byte root and "\\?\c:\x" a 7-byte one with its separator. "\\?\c:x"
        // matches neither case and keeps the bare 4-byte prefix, leaving "c:x" as an ordinary
        // component.
        if (drive + 2 == path.size()) {
          root.rawLength = drive + 2;
          root.endsWithSeparator = false;
          root.driveAt = drive;
        } else if (isPathSeparator(path[drive + 2])) {
          root.rawLength = drive + 3;
          root.endsWithSeparator = true;
          root.driveAt = drive;
        }
      }
      break;
    }
    case PathKind::unc: {
      // "\\", then the server and the share, each one component.
      std::size_t at = skipSeparators(path, 0);
      if (at == path.size()) {
        root.rawLength = path.size();
        root.endsWithSeparator = true;
        break;
      }
      at = componentEnd(path, at);  // server
      const std::size_t shareStart = skipSeparators(path, at);
      // Without a share the root ends after the server: "\\srv\" covers 5 bytes and the last
      // separator stays outside it.
      if (shareStart < path.size()) at = componentEnd(path, shareStart);
      root.rawLength = at;
      break;
    }
  }
  return root;
}

// Gives different spellings of a root one written form: '\' for each separator and an uppercase
// drive letter. Server and share names keep their case.
PathRoot parseRoot(std::string_view path) {
  PathRoot root = parseRootShape(path);
  switch (root.kind) {
    case PathKind::relative:
      break;
    case PathKind::rooted:
      root.text.assign(1, '\\');
      break;
    case PathKind::driveRelative:
      root.text = {upperDriveLetter(path[0]), ':'};
      break;
    case PathKind::driveAbsolute:
      root.text = {upperDriveLetter(path[0]), ':', '\\'};
      break;
    case PathKind::rootLocalDevice:
      root.text = {'\\', '\\', path[2]};
      break;
    case PathKind::localDevice:
      root.text = {'\\', '\\', path[2], '\\'};
      if (root.driveAt != 0) {
        root.text += upperDriveLetter(path[root.driveAt]);
        root.text += ':';
        if (root.endsWithSeparator) root.text += '\\';
      }
      break;
    case PathKind::unc: {
      root.text = "\\\\";
      std::size_t at = skipSeparators(path, 0);
      if (at < root.rawLength) {
        const std::size_t serverEnd = componentEnd(path, at);
        root.text.append(path.substr(at, serverEnd - at));
        const std::size_t shareStart = skipSeparators(path, serverEnd);
        if (shareStart < root.rawLength) {
          root.text += '\\';
          root.text.append(path.substr(shareStart, root.rawLength - shareStart));
        }
      }
      break;
    }
  }
  return root;
}

std::string resolveOne(std::string_view path) {
  // A run of three or more leading separators is read as the two of a UNC or device
  // prefix, so that the result is already in the form a second resolution keeps.
  if (path.size() >= 3 && isPathSeparator(path[0]) && isPathSeparator(path[1]) &&
      isPathSeparator(path[2])) {
    std::string collapsed = "\\\\";
    collapsed.append(path.substr(skipSeparators(path, 0)));
    if (collapsed.size() > 2 && isPathSeparator(collapsed[2])) return "\\\\";
    // Recurses once at most, since the extra separators are gone: "\\\\srv\x" continues as
    // "\\srv\x".
    return resolveOne(collapsed);
  }
  const PathRoot root = parseRoot(path);
  const bool absolute = isAbsoluteKind(root.kind);
  std::vector<std::string_view> components;
  std::size_t at = root.rawLength;
  while (at < path.size()) {
    at = skipSeparators(path, at);
    if (at == path.size()) break;
    const std::size_t end = componentEnd(path, at);
    const std::string_view component = path.substr(at, end - at);
    at = end;
    if (component == ".") continue;
    if (component == "..") {
      // A ".." removes the component before it, but never another "..", which is only stored when
      // it leads a path that is not absolute. So "a\..\..\b" gives "..\b", while in "C:\..\b" the
      // ".." has nothing to remove and is dropped, giving "C:\b".
      if (!components.empty() && components.back() != "..") {
        components.pop_back();
      } else if (!absolute) {
        components.push_back(component);
      }
      continue;
    }
    components.push_back(component);
  }
  std::string out = root.text;
  // A relative path whose first remaining component looks like a drive ("a\..\C:\x")
  // keeps a leading ".\", so that resolution never turns it into a drive path.
  if (root.kind == PathKind::relative && !components.empty() && components.front().size() >= 2 &&
      components.front()[1] == ':') {
    out = ".\\";
  }
  std::size_t total = out.size();
  for (auto c : components) total += c.size() + 1;
  out.reserve(total);
  // "\\?\x\..\c:" ends up with a drive in first place as well: written like any other.
  if (root.kind == PathKind::localDevice && root.driveAt == 0 && !components.empty() &&
      components.front().size() == 2 && components.front()[1] == ':') {
    out += upperDriveLetter(components.front()[0]);
    out += ':';
    components.erase(components.begin());
    // Stops without a closing '\', so "\\?\x\..\c:" gives "\\?\C:", which resolves to itself
    // again.
    if (components.empty()) return out;
    out += '\\';
  }
  bool first = true;
  for (const auto component : components) {
    // Only the first component may go without a separator. After "C:" one would turn the
    // drive-relative "C:a" into the absolute "C:\a"; after "C:\" it would be doubled. A UNC root
    // such as "\\srv\share" has no closing separator and does need one.
    const bool separatorNeeded =
        !(first && (root.kind == PathKind::driveRelative || out.empty() || out.back() == '\\'));
    if (separatorNeeded) out += '\\';
    out.append(component);
    first = false;
  }
  return out;
}

// Where the components after the root start, and where the path ends once trailing
// separators (outside the root) are ignored.
struct PathBody {
  std::size_t rootLength;
  // Lies beyond rootLength when separators repeat: 5 against 3 for "C:\\\a".
  std::size_t start;
  std::size_t end;
};

PathBody bodyOf(std::string_view path) noexcept {
  PathBody body{};
  // parseRootShape is not noexcept, and an exception leaving this noexcept function would end the
  // program.
  try {
    body.rootLength = parseRootShape(path).rawLength;
  } catch (...) {
    body.rootLength = 0;
  }
  body.start = skipSeparators(path, body.rootLength);
  body.end = path.size();
  while (body.end > body.start && isPathSeparator(path[body.end - 1])) --body.end;
  return body;
}

}  // namespace

PathKind classifyPath(std::string_view path) noexcept {
  if (path.empty()) return PathKind::relative;
  if (isPathSeparator(path[0])) {
    if (path.size() == 1 || !isPathSeparator(path[1])) return PathKind::rooted;
    if (path.size() >= 3 && isDeviceMarker(path[2])) {
      // Must come before the read of path[3]. A marker followed by anything but a separator, as in
      // "\\?x", falls through to UNC with "?x" as the server.
      if (path.size() == 3) return PathKind::rootLocalDevice;
      if (isPathSeparator(path[3])) return PathKind::localDevice;
    }
    return PathKind::unc;
  }
  if (path.size() >= 2 && path[1] == ':') {
    if (path.size() >= 3 && isPathSeparator(path[2])) return PathKind::driveAbsolute;
    return PathKind::driveRelative;
  }
  return PathKind::relative;
}

// A rooted path such as "\x" counts as absolute although it names no drive, so resolution drops
// ".." at its root. "C:x" does not count.
bool isAbsoluteKind(PathKind kind) noexcept {
  return kind != PathKind::relative && kind != PathKind::driveRelative;
}

bool isAbsolutePath(std::string_view path) noexcept { return isAbsoluteKind(classifyPath(path)); }

Result<std::string> resolvePathLexically(std::string_view path) {
  try {
    return resolveOne(path);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Result<std::string> resolvePathLexically(std::initializer_list<std::string_view> pieces) {
  try {
    // The pieces are joined first, so a later absolute piece does not replace earlier ones: "C:\a"
    // and "D:\b" give "C:\a\D:\b".
    return resolveOne(joinPath(pieces));
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

// Removes at most one separator where the two meet and normalizes nothing else: "a\" and "\b" give
// "a\b". An empty side adds no separator.
std::string joinPath(std::string_view first, std::string_view second) {
  if (first.empty()) return std::string(second);
  if (second.empty()) return std::string(first);
  const bool firstEnds = isPathSeparator(first.back());
  const bool secondBegins = isPathSeparator(second.front());
  std::string out;
  out.reserve(first.size() + second.size() + 1);
  out.append(first);
  if (firstEnds && secondBegins) {
    out.append(second.substr(1));
  } else {
    if (!firstEnds && !secondBegins) out += '\\';
    out.append(second);
  }
  return out;
}

std::string joinPath(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (const auto piece : pieces) out = joinPath(out, piece);
  return out;
}

// The result is a view into `path` and must not outlive its text. "C:\a\\b\" gives "C:\a", "C:\a"
// gives "C:\" with the root's separator kept, and "C:\" or a lone "a" gives nothing.
std::optional<std::string_view> pathParent(std::string_view path) noexcept {
  const PathBody body = bodyOf(path);
  if (body.end <= body.start) return std::nullopt;  // a root or the empty path
  std::size_t lastStart = body.end;
  while (lastStart > body.start && !isPathSeparator(path[lastStart - 1])) --lastStart;
  if (lastStart == body.start) {
    if (body.rootLength == 0) return std::nullopt;  // a single relative component
    return path.substr(0, body.rootLength);
  }
  std::size_t parentEnd = lastStart;
  while (parentEnd > body.start && isPathSeparator(path[parentEnd - 1])) --parentEnd;
  return path.substr(0, parentEnd);
}

// Ignores trailing separators, so "C:\a\b\" gives "b"; a root or empty path gives an empty view. A
// final ".." is returned as it stands.
std::string_view pathLeaf(std::string_view path) noexcept {
  const PathBody body = bodyOf(path);
  if (body.end <= body.start) return {};
  std::size_t lastStart = body.end;
  while (lastStart > body.start && !isPathSeparator(path[lastStart - 1])) --lastStart;
  return path.substr(lastStart, body.end - lastStart);
}

std::string_view lastPathComponent(std::string_view path) noexcept {
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    path.remove_prefix(2);
  }
  while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.remove_suffix(1);
  std::size_t slash = path.find_last_of("\\/");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool isCanonicalAbsolutePath(std::string_view path) noexcept {
  if (!isAbsolutePath(path)) return false;
  // Resolution carries a NUL along like any other byte, so the comparison below would not notice
  // it.
  if (path.find('\0') != std::string_view::npos) return false;
  // A path is canonical when resolving changes nothing but ASCII case: "c:\x" passes, while
  // "C:\x\" and "C:\a\..\x" do not. Running out of memory also answers false.
  auto resolved = resolvePathLexically(path);
  return resolved && equalsIgnoringAsciiCase(*resolved, path);
}

// Compares text only, so two names of one file reached through a link are unequal. False can also
// mean that a resolution failed.
bool pathsEqualResolved(std::string_view a, std::string_view b) noexcept {
  auto first = resolvePathLexically(a);
  if (!first) return false;
  auto second = resolvePathLexically(b);
  if (!second) return false;
  return equalsIgnoringAsciiCase(*first, *second);
}

std::string formatPreviousName(std::string_view path) {
  std::string out;
  // 9 is the length of ".previous". The suffix is added to the text as it stands, so a path ending
  // in a separator would gain a new component instead.
  out.reserve(path.size() + 9);
  out.append(path);
  out.append(".previous");
  return out;
}

}  // namespace hm
