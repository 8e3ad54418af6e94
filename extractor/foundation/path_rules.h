#pragma once
// The lexical model of Windows paths: kinds, resolution, joining, parent and base name,
// canonical absolute paths and path equality. No file-system access and no current
// folder: a relative path stays relative. Paths are UTF-8 (WTF-8) byte strings; '\' and
// '/' both separate, only '\' is written.
//
// Roots that resolution never climbs above and never rewrites:
//   C:\              drive-absolute (drive letter upper-cased)
//   C:               drive-relative (".." at its start is kept)
//   \                rooted
//   \\server\share   UNC (server and share are part of the root; so are "\\server" and "\\")
//   \\?\  \\.\       local device; a drive after it ("\\?\C:\") belongs to the root as well
//   \\?   \\.        root local device (exactly these, with either separator)
// Keeping the UNC and device prefixes whole means that \\server\share\x never equals the
// rooted \server\share\x and that "\\?\C:\x" is not turned into "\?\C:\x". A run of three or
// more leading separators is read as two. Resolution never changes whether a path is
// absolute: a relative path whose first component looks like a drive keeps a leading ".\"
// ("a\..\C:\x" gives ".\C:\x"), and resolving a resolved path gives it back unchanged.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "extractor/foundation/error.h"

namespace hm {

enum class PathKind : std::uint8_t {
  unc,              // \\server\share\x, also exactly two separators
  driveAbsolute,    // C:\x, C:/x
  driveRelative,    // C:, C:x
  rooted,           // \x, /x, a single separator
  relative,         // anything else, the empty path included
  localDevice,      // \\.\x, \\?\C:\x
  rootLocalDevice,  // exactly \\? or \\.
};

constexpr bool isPathSeparator(char c) noexcept { return c == '\\' || c == '/'; }

PathKind classifyPath(std::string_view path) noexcept;

// True for every kind but drive-relative and relative.
bool isAbsoluteKind(PathKind kind) noexcept;
bool isAbsolutePath(std::string_view path) noexcept;

// Lexical resolution of the pieces joined in order: separators read as '\' or '/' and
// written as '\', runs collapsed, "." dropped, ".." removes the component before it,
// disappears at the root of an absolute path and stays at the start of a relative one;
// no trailing separator except the root's own ("C:\"); the drive letter upper-cased.
// Fails only with `OutOfMemory`.
Result<std::string> resolvePathLexically(std::string_view path);
Result<std::string> resolvePathLexically(std::initializer_list<std::string_view> pieces);

// Joining without resolution: one '\' between two pieces unless the first ends or the
// second begins with a separator (when both do, one of the two is dropped); empty pieces
// are skipped.
std::string joinPath(std::string_view first, std::string_view second);
std::string joinPath(std::initializer_list<std::string_view> pieces);

// The path without its last component and the separator before it (C:\a\b -> C:\a,
// C:\a -> C:\, \\server\share\x -> \\server\share). A root, a single component and the
// empty path have none. The result views `path`.
std::optional<std::string_view> pathParent(std::string_view path) noexcept;

// The last component, trailing separators ignored; empty for a root ("C:\", "\\server\share"
// counts as a root) and for the empty path. The result views `path`.
// (Same result as pathBaseName of the command-line parser.)
std::string_view pathLeaf(std::string_view path) noexcept;

// The file name a path ends in, for reports and for matching recorded file names: a drive
// prefix ("C:") is skipped, trailing '\' and '/' are ignored, and the part after the last
// separator is taken; unlike `pathLeaf` no root is recognised ("\\server\share" gives
// "share"). A path made only of separators, or only of a drive prefix, gives "". The
// result views `path`.
std::string_view lastPathComponent(std::string_view path) noexcept;

// A path of an absolute kind, without NUL bytes, equal to its own lexical resolution
// when ASCII case is ignored.
bool isCanonicalAbsolutePath(std::string_view path) noexcept;

// Both resolved lexically, then same length and equal bytes with A-Z folded.
bool pathsEqualResolved(std::string_view a, std::string_view b) noexcept;

// The path followed by ".previous" (C:\r\app -> C:\r\app.previous).
std::string formatPreviousName(std::string_view path);

}  // namespace hm
