#pragma once
// The uninstall manifest ".hollowmere-uninstall.json" of an install root: who the
// installed application is, where its shortcuts are, the root's leaf and a random install
// nonce that changes every time integration or a registration refresh writes it (a
// clean-up run acts only while the manifest still holds the nonce it was given).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "extractor/foundation/error.h"
#include "extractor/foundation/native_files.h"
#include "extractor/integration/manifest/shortcut_names.h"

namespace hm {

inline constexpr std::string_view kUninstallManifestFileName = ".hollowmere-uninstall.json";
inline constexpr std::size_t kUninstallManifestMaxBytes = 65536;

// Fields in the document's key order.
struct UninstallManifest {
  std::uint32_t schema_version = 1;
  std::string install_nonce;  // 32 hexadecimal digits, written in lowercase
  std::string identifier;
  std::string name;
  std::string channel;
  std::string desktop_shortcut;     // absolute path
  std::string start_menu_shortcut;  // absolute path
  std::optional<std::string> install_root_name;                 // null when absent
  std::optional<std::vector<std::uint32_t>> data_path_versions;  // [1] by every writer
};

// 16 secure random bytes as 32 lowercase hexadecimal digits.
std::string generateInstallNonce();

// The document exactly as written: two-space indentation, arrays one element per line,
// absent optional members as null, no LF after the closing brace.
std::string formatUninstallManifest(const UninstallManifest& manifest);

// Replaces the document at the absolute `manifestPath` atomically (temporary file in the
// same folder, named after the manifest, flushed, renamed over), after removing the
// temporary files cut writes of the manifest left there. Its callers hold the per-install
// mutex. On failure the old manifest is left as it was.
Status writeUninstallManifest(FileSystem& fs, std::string_view manifestPath,
                              const UninstallManifest& manifest);

// The manifest's members as their JSON types say, before any rule on their values: one
// JSON object (unknown keys skipped; repeated key `DuplicateField`, missing `MissingField`,
// wrong type `UnexpectedToken`, malformed JSON the reader's error), schema_version and
// every element of data_path_versions a whole number that fits 32 bits (`Overflow`,
// `InvalidNumber`), install_root_name and data_path_versions absent or null as no value.
Result<UninstallManifest> readUninstallManifestMembers(std::string_view document);

// Reads the members as above and checks the rules that need no file system:
// schema_version 1, a 32-digit hexadecimal nonce, a valid identifier, a known channel, a
// valid name and data_path_versions absent, null or [1] (else `InvalidUninstallManifest`).
Result<UninstallManifest> parseUninstallManifest(std::string_view document);

// True when the file at `path` holds exactly `into.size()` bytes, now in `into`.
using ExactFileRead = std::function<bool(std::string_view path, std::span<std::byte> into)>;

// What reading the manifest back reaches the machine through: the file system, the exact
// read of a file by path and the lookup of a shell folder.
struct ManifestReadCalls {
  FileSystem& fs;
  const ExactFileRead& readFileExact;
  const SpecialFolderQuery& querySpecialFolder;
};

// Reads and validates the manifest at `manifestPath` for the install root `installRoot`
// through `calls` (the file system, then the exact read by path):
// a regular file (not a link) of at most 65536 bytes (else `InvalidUninstallManifest`;
// missing `FileNotFound`, a folder `IsDir`), `parseUninstallManifest`, the root's leaf
// matches, the root resolves to the managed location, the shell folders can be found, and
// both shortcut paths are absolute and end in the shortcut file name the system would
// choose now (in any folder: a shell folder may have moved since). When given,
// `currentShortcuts` receives the paths the system would choose now.
Result<UninstallManifest> readUninstallManifest(const ManifestReadCalls& calls, std::string_view manifestPath,
                                                std::string_view installRoot,
                                                ShortcutPaths* currentShortcuts = nullptr);

}  // namespace hm
