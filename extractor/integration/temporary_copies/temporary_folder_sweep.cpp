#include "extractor/integration/temporary_copies/temporary_folder_sweep.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "extractor/foundation/capped_file_read.h"
#include "extractor/foundation/diagnostics.h"
#include "extractor/foundation/file_copy.h"
#include "extractor/foundation/install_locations.h"
#include "extractor/foundation/path_rules.h"
#include "extractor/integration/shell/tool_runner.h"
#include "extractor/integration/temporary_copies/uninstall_names.h"

namespace hm {
namespace {

// Far above the few hundred bytes a script takes: a larger file is not one of ours whole.
constexpr std::size_t kScriptMaxBytes = 65536;

struct Copy {
  std::string name;
  TemporaryCopy kind;
};

struct Script {
  std::string name;
  // The file it deletes, for a script exactly as it was written; none for one whose
  // writing was stopped part way.
  std::optional<std::string> target;
};

// A file still running or held open by someone (or gone meanwhile) is not ours to take.
bool heldOrGone(Error error) noexcept {
  return error == Error::FileBusy || error == Error::AccessDenied || error == Error::FileNotFound ||
         error == Error::NotDir;
}

// "<copy name>.tmp-<process>-<n>": a copy into one of the temporary copies' names that was
// cut off before its rename.
bool isTemporaryOfCopy(std::string_view name) noexcept {
  const std::size_t infix = name.rfind(".tmp-");
  if (infix == std::string_view::npos) return false;
  const std::string_view copy = name.substr(0, infix);
  return temporaryCopyKind(copy).has_value() && isCopyTemporaryName(name, copy);
}

void removeLeftover(FileSystem& fs, FileHandle dir, const std::string& name) {
  Status removed = fs.remove(dir, name);
  if (!removed && !heldOrGone(removed.error())) {
    writeErrorDiagnostic("Warning: Could not remove leftover temporary file " + name + ": ", removed.error());
  }
}

// Read with read sharing only: a writer that still holds the script keeps it out (it is
// not whole yet), while cmd.exe reading it at the same time is not disturbed. Nullopt when
// someone holds it or it cannot be read.
std::optional<Script> readScript(FileSystem& fs, FileHandle dir, const std::string& name,
                                 std::string_view pingPath) {
  auto file = openFileOwned(fs, dir, name, OpenFileOptions{.share = shareRead, .refuseDirectory = true});
  if (!file) return std::nullopt;
  auto stat = fs.stat(file->get());
  if (!stat || stat->kind != FileKind::file) return std::nullopt;
  auto text = readCappedFile(fs, file->get(), kScriptMaxBytes);
  if (!text) {
    if (text.error() != Error::StreamTooLong) return std::nullopt;
    return Script{name, std::nullopt};
  }
  return Script{name, cleanupScriptTargetName(*text, pingPath)};
}

void sweep(FileSystem& fs, std::string_view tempDir, std::string_view pingPath) {
  auto resolved = resolvePathLexically(tempDir);
  if (!resolved || !isAbsolutePath(*resolved)) return;
  auto dir = openDirectoryOwned(fs, FileHandle{}, *resolved, OpenDirOptions{.listing = true});
  if (!dir) {
    if (dir.error() != Error::FileNotFound && dir.error() != Error::NotDir) {
      writeErrorDiagnostic("Warning: Could not sweep the temporary folder: ", dir.error());
    }
    return;
  }
  std::vector<Copy> copies;
  std::vector<std::string> scriptNames;
  std::vector<std::string> copyTemporaries;
  Status listed = forEachDirectoryEntry(fs, dir->get(), [&](const DirEntry& entry) -> Result<bool> {
    // A link or a folder under one of these names is not what a run of ours made.
    if (entry.kind != FileKind::file) return true;
    if (auto kind = temporaryCopyKind(entry.name)) copies.push_back({entry.name, *kind});
    if (isCleanupScriptName(entry.name)) scriptNames.push_back(entry.name);
    if (isTemporaryOfCopy(entry.name)) copyTemporaries.push_back(entry.name);
    return true;
  });
  if (!listed) {
    writeErrorDiagnostic("Warning: Could not sweep the temporary folder: ", listed.error());
    return;
  }

  std::vector<Script> scripts;
  for (const std::string& name : scriptNames) {
    if (auto script = readScript(fs, dir->get(), name, pingPath)) scripts.push_back(std::move(*script));
  }
  auto namedByScript = [&](const std::string& copy) {
    return std::ranges::any_of(scripts, [&](const Script& script) { return script.target == copy; });
  };
  for (const Copy& copy : copies) {
    if (copy.kind == TemporaryCopy::cleanup || namedByScript(copy.name)) removeLeftover(fs, dir->get(), copy.name);
  }
  for (const Script& script : scripts) {
    if (script.target && fs.statAt(dir->get(), *script.target)) continue;
    removeLeftover(fs, dir->get(), script.name);
  }
  for (const std::string& name : copyTemporaries) removeLeftover(fs, dir->get(), name);
}

}  // namespace

void sweepTemporaryFolder(FileSystem& fs, std::string_view tempDir, std::string_view pingPath) noexcept {
  try {
    sweep(fs, tempDir, pingPath);
  } catch (...) {
    // Out of memory part way: what is left waits for the next run.
  }
}

void sweepTemporaryFolder(const Machine& machine) noexcept {
  try {
    auto tempDir = resolveTempDir();
    auto pingPath = system32ToolPath("ping.exe");
    if (!tempDir || !pingPath) {
      writeErrorDiagnostic("Warning: Could not sweep the temporary folder: ",
                           !tempDir ? tempDir.error() : pingPath.error());
      return;
    }
    sweepTemporaryFolder(machine.fs, *tempDir, *pingPath);
  } catch (...) {
  }
}

}  // namespace hm
