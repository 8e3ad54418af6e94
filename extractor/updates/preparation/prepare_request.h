#pragma once
// The prepare request: the document the running application writes into its install root
// (".hollowmere-prepare-<transaction id>.json") before it starts the extractor with
// "--prepare-update". This header holds the record, its strict reader, the field rules and
// every read-only check made against the file system, the environment and the installed
// bundle before update preparation changes anything on disk. Nothing here writes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "extractor/foundation/environment.h"
#include "extractor/foundation/error.h"
#include "extractor/foundation/native_files.h"
#include "extractor/foundation/version_metadata.h"

namespace hm {

// Largest request file accepted (exactly this many bytes is read).
inline constexpr std::uint64_t kPrepareRequestMaxBytes = 65536;

// Bounds of `tar_size`: a whole number of 512-byte tar blocks from 1024 bytes to 16 GiB.
inline constexpr std::uint64_t kMinRequestTarSize = 1024;
inline constexpr std::uint64_t kMaxRequestTarSize = 17179869184ULL;

// The parsed request. Every text is owned. Optional keys that were absent or null are
// empty optionals.
struct PrepareRequest {
  std::uint32_t schema_version = 0;
  std::string transaction_id;
  std::string identifier;
  std::string channel;
  std::string version;
  std::string platform;
  std::string arch;
  std::string hash;
  std::string base_hash;
  std::string base_url;
  std::optional<std::string> download_base_url;
  std::optional<std::string> installation_id;
  std::string channel_root;
  std::string app_bundle_path;
  std::string artifact_file;
  std::optional<std::string> tar_sha256;
  std::optional<std::uint64_t> tar_size;

  // `download_base_url` when given, else `base_url`.
  std::string_view downloadBase() const noexcept {
    return download_base_url ? std::string_view(*download_base_url) : std::string_view(base_url);
  }
};

// A request as read from disk: the record, the file's bytes and the open folder that holds
// the file. The folder stays open for as long as the caller keeps this value (the whole
// preparation); it is closed when the value is destroyed.
struct LoadedPrepareRequest {
  PrepareRequest request;
  std::string bytes;
  UniqueFileHandle folder;
};

// Reads the request at `requestPath` (a canonical absolute path): opens its parent folder
// by path without following a link at the last component, reads the file below it through
// rooted access (at most 64 KiB) and parses it strictly.
// Errors: `InvalidUpdatePath` (path not canonical, no parent), the folder open's errors,
// `NotRegularFile`, `UpdateDocumentTooLarge`, `FileNotFound`, `InvalidArchivePath`,
// `UnknownField`, `DuplicateField`, `MissingField`, `UnexpectedToken`, the JSON reader's
// syntax and number errors, `OutOfMemory`.
Result<LoadedPrepareRequest> readPrepareRequest(FileSystem& io, std::string_view requestPath);

// Parses a request document's bytes strictly (the part of `readPrepareRequest` after the
// file is read). Checks JSON shape only, none of the field rules.
Result<PrepareRequest> parsePrepareRequest(std::string_view bytes);

// The field rules alone, first failure `InvalidPrepareRequest` (or `OutOfMemory`).
Status validatePrepareRequest(const PrepareRequest& request);

// Everything that involves the addresses, the file system, the environment and the
// installed bundle, in a fixed order; the first failure is returned:
// `InvalidUpdateUrl`, `InsecureUpdateUrl`, `InvalidUpdatePath`, `MissingUpdateHome`,
// `NotRegularFile`, `InvalidUpdateIdentity`, `InvalidManagedUpdateIdentity`,
// `InvalidInstallationId`, and the file layer's and version reader's errors.
// Every handle it opens is closed before it returns. Call after `validatePrepareRequest`.
Status validatePrepareTarget(FileSystem& io, const Environment& environment,
                             std::string_view requestPath, const PrepareRequest& request);

// Whether `leaf` (the install root's last component) names this install for update
// preparation: the channel itself, the bundle's `name` when it is a valid file name, or
// its `displayName` on stable (`displayName` + "-" + channel on canary and dev) when that
// is a valid file name. Exact, case-sensitive comparisons.
bool requestRootLeafMatches(std::string_view leaf, std::string_view channel,
                            const VersionMetadata& installed);

// A single file name that Windows can store and that names no device: a valid archive path
// without '/'. 1 to 4096 bytes of valid UTF-8; not "." or ".."; no byte 0x00-0x1F or 0x7F;
// none of  " * / : < > ? \ |; not ending in a space or '.'; stem not CON, PRN, AUX, NUL,
// COM1-9 or LPT1-9 (ASCII case ignored). '%' is allowed.
bool isValidFileNameComponent(std::string_view name) noexcept;

// ".hollowmere-prepare-" + transaction id + ".json" (no check of the id).
std::string prepareRequestFileName(std::string_view transactionId);

// a + "-" + b.
std::string joinWithHyphen(std::string_view a, std::string_view b);

// An absolute path of any absolute kind, equal to its lexical resolution (same length,
// A-Z folded) and without NUL bytes; else `InvalidUpdatePath`. `OutOfMemory` passes.
Status requireCanonicalUpdatePath(std::string_view path);

}  // namespace hm
