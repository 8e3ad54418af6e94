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
// into one error; the third proves the same layout but returns its own errors. Each reads
// the version document through the one reader, and each later one asks at least what the
// one before asks (`version_document.h` checks it of the readings), so that a build that
// may become "app" is always one the installed-version rule keeps, and a build that
// preparation accepts is one that execution will.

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
// link), and version metadata as the installed-version rule reads it (of the plan's
// identifier and channel) with "hash" and "displayName" required too (`MissingField`,
// `DuplicateField`, ...), version and hash equal to the plan's (`InvalidUpdateIdentity`,
// also for what the installed-version rule refuses). Returns the staged displayName.
Result<std::string> checkStagedBuild(FileSystem& fs, FileHandle stage, std::string_view root,
                                     const PlannedBuild& planned);

// The bundle folder `bundle` (borrowed) holds a build of the install of `identifier` and
// `channel` as preparation stages it: version metadata as `readBundleVersionMetadata` reads
// it with "name" and "displayName" required too (its errors pass through), what
// `checkStagedBuild` asks of it besides the plan (the installed-version rule's identity, a
// displayName by the name rule), a build hash and a printable version
// (`InvalidUpdateIdentity`), and "bin/launcher.exe" and "Resources/uninstall" regular files
// (their errors, `NotRegularFile` among them). Which build it is, is the caller's to
// compare. Returns the metadata.
Result<VersionMetadata> readPreparedBuild(FileSystem& fs, FileHandle bundle,
                                          std::string_view identifier, std::string_view channel);

}  // namespace hm
