#pragma once
// The judgements of an application bundle folder, side by side:
// - an installed version of this install: what every mode that replaces, restores or
//   removes "app" (the installer, update execution, the recovery of an interrupted update)
//   accepts as the version to keep;
// - a staged build of a plan: the stricter check a new bundle must pass before it may
//   replace the installed one;
// - a build that an update preparation staged: the check a prepared bundle passes before
//   preparation records it, reused or applied.
// All three rest on the bundle layout that starting and integrating an installed
// application relies on: a genuine folder (not a link) holding "Resources/version.json",
// "bin/launcher.exe" and "Resources/uninstall" as regular files, reached one folder at a
// time without following links. The first two prove the whole layout and fold its faults
// into one error; the third proves the version document and the launcher the same way but
// returns their own errors. They differ in what they ask of the version metadata.
// Free of windows.h.

#include <string>
#include <string_view>

#include "extractor/foundation/error.h"
#include "extractor/foundation/native_files.h"
#include "extractor/foundation/version_metadata.h"

namespace hm {

// `name` below `parent` holds an installed version of the install of `identifier` and
// `channel`: the layout above, and version metadata as the installed-version reader
// accepts it (identifier and channel equal, a version, a name and an optional, possibly
// null displayName by the name rule; no hash needed). Returns its names. Errors: those of
// the layout (`InvalidUpdatePath`) and of `parseInstalledVersionNames`.
Result<InstalledVersionNames> readInstalledVersionAt(FileSystem& fs, FileHandle parent,
                                                     std::string_view name,
                                                     std::string_view identifier,
                                                     std::string_view channel);

// The same as a yes or no.
bool holdsInstalledVersion(FileSystem& fs, FileHandle parent, std::string_view name,
                           std::string_view identifier, std::string_view channel) noexcept;

// `holdsInstalledVersion` for one install, in the form a folder swap asks it.
struct InstalledVersionRule {
  std::string_view identifier;
  std::string_view channel;
  bool operator()(FileSystem& fs, FileHandle parent, std::string_view name) const noexcept {
    return holdsInstalledVersion(fs, parent, name, identifier, channel);
  }
};

// The build an update plan names.
struct PlannedBuild {
  std::string_view identifier;
  std::string_view channel;
  std::string_view version;
  std::string_view hash;
};

// `root` below the stage folder `stage` is the planned build: the layout above
// (`InvalidUpdatePath` when a part is missing, of the wrong kind or reached through a
// link), version metadata of at most 1 MiB with "identifier", "channel", "version", "hash"
// and "displayName" all strings (`MissingField`, `DuplicateField`, ...), the first four
// equal to the plan's and the displayName by the name rule (`InvalidUpdateIdentity`).
// Returns the staged displayName.
Result<std::string> checkStagedBuild(FileSystem& fs, FileHandle stage, std::string_view root,
                                     const PlannedBuild& planned);

// The bundle folder `bundle` (borrowed) holds a build of the install of `identifier` and
// `channel` as preparation stages it: version metadata as `readBundleVersionMetadata` reads
// it (its errors pass through), identifier and channel equal, a build hash and a printable
// version (`InvalidUpdateIdentity`), and "bin/launcher.exe" a regular file (its error,
// `NotRegularFile` among them). Which build it is, is the caller's to compare. Returns the
// metadata.
Result<VersionMetadata> readPreparedBuild(FileSystem& fs, FileHandle bundle,
                                          std::string_view identifier, std::string_view channel);

}  // namespace hm
