#pragma once
// The install transaction: creates the install root folder by folder, takes the prepare
// lock, unpacks the package's archive into a stage while recording its recipe, swaps the
// bundle into "app" and the stage into "self-extraction" (keeping the previous versions
// aside until the new ones are in place, and putting them back on failure), commits and
// integrates the application with Windows. Also the launch after an install and the
// transaction's diagnostic printers.

#include <optional>
#include <string>
#include <string_view>

#include "extractor/archive/byte_stream.h"
#include "extractor/foundation/error.h"
#include "extractor/integration/shell/machine.h"
#include "extractor/installer/installer_metadata.h"

namespace hm {

class ProgressWindow;

// The Zstandard-compressed tar archive to install: a reader the caller owns and keeps
// alive while the install runs (the embedded payload, streamed from the mapped program
// file from the archive marker on), or else the path of an adjacent ".tar.zst" file, which
// the transaction opens itself.
struct ArchiveSource {
  ByteReader* reader = nullptr;  // borrowed; null for a file
  std::string path;

  static ArchiveSource fromReader(ByteReader& reader) { return ArchiveSource{&reader, {}}; }
  static ArchiveSource fromFile(std::string path) { return ArchiveSource{nullptr, std::move(path)}; }
};

// Installs the archive: `appPath` must be "<install root>\app" (absolute, canonical,
// drive-absolute) and `selfExtractionPath` "<install root>\self-extraction". The caller
// holds the per-install mutex for the whole call. `window` may be null (no progress is
// reported then). On any failure before the commit the previous application is left (or
// put back) in place and the stage is deleted; a failure of Windows integration after
// the commit leaves the new version installed and returns its error.
Status runInstallTransaction(const Machine& machine, const ArchiveSource& source,
                             const InstallerMetadata& metadata,
                             std::string_view selfExtractionPath, std::string_view appPath,
                             ProgressWindow* window);

// Unpacks the Zstandard-compressed tar `compressed` below the folder `stagePath`
// (unpackIntoStage, stage_unpack.h) and writes "<hash>.recipe.json" (or
// "current.recipe.json" without a hash) into it. A hash must be non-empty and only hold 0-9, A-Z, a-z, '_' and '-', else
// `InvalidArchiveHash`.
Status extractArchiveWithRecipe(FileSystem& fs, ByteReader& compressed, std::string_view stagePath,
                                std::optional<std::string_view> hash);

// The archive's top-level folder name the installer expects: the name without spaces,
// followed by "-" and the channel unless the channel is "stable".
std::string installBundleName(const InstallerMetadata& metadata);

// Starts "<appPath>\bin\launcher.exe" without waiting for it; a failure only writes a
// warning line.
void launchInstalledApp(std::string_view appPath) noexcept;

// Diagnostic lines of the transaction.
void printExtractionTarget(std::string_view path) noexcept;  // "Extracting to: <path>"
void printDone() noexcept;                                   // " Done!"
void printRestoreFailure(Error error) noexcept;
void printIncompleteRemovalFailure(Error error) noexcept;

}  // namespace hm
