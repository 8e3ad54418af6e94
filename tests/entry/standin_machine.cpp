#include "tests/entry/standin_machine.h"

#include <algorithm>
#include <cctype>

#include "extractor/foundation/path_rules.h"
#include "extractor/integration/shell/shortcuts.h"
#include "extractor/integration/shell/uninstall_registry.h"

namespace hm::test {
namespace {

constexpr std::string_view kShortcutPrefix = "shortcut to ";

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace

StandInMachine::StandInMachine(MemoryFileSystem& fs, std::string desktopFolder, std::string programsFolder)
    : fs_(fs), desktopFolder_(std::move(desktopFolder)), programsFolder_(std::move(programsFolder)) {}

std::vector<StandInMachine::Started> StandInMachine::takeStarted() { return std::exchange(started_, {}); }

// registerUninstallEntry's values, one reg.exe "add" each; a key this registration made is
// removed again when one of them fails.
Status StandInMachine::registerEntry(const UninstallManifest& manifest, std::string_view appDir,
                                     std::string_view uninstallExePath) {
  HM_TRY_ASSIGN(auto key, uninstallRegistryKey(manifest.identifier, manifest.channel));
  const bool keyIsNew = !registry.contains(key);
  const std::string app(appDir);
  const std::string uninstall = quoted(uninstallExePath) + " --uninstall";
  const std::pair<std::string, std::string> values[] = {
      {"DisplayName", formatDisplayName(manifest.name, manifest.channel)},
      {"DisplayVersion", readDisplayVersion(fs_, appDir)},
      {"DisplayIcon", quoted(app + "\\bin\\launcher.exe") + ",0"},
      {"InstallLocation", app},
      {"UninstallString", uninstall},
      {"QuietUninstallString", uninstall + " --quiet"},
      {"NoModify", "1"},
      {"NoRepair", "1"},
  };
  for (const auto& [name, data] : values) {
    Status added = machineChange("reg add " + key + " " + name);
    if (added && failRegistrations_ > 0) {
      --failRegistrations_;
      added = fail(Error::WindowsCommandFailed);
    }
    if (added) {
      registry[key][name] = data;
      continue;
    }
    if (keyIsNew && machineChange("reg delete " + key)) registry.erase(key);
    return added;
  }
  return {};
}

// copyFileReplacing: a temporary copy beside the destination, flushed, then renamed over it.
Status StandInMachine::copyFile(std::string_view source, std::string_view destination) {
  auto from = fs_.statAt(FileHandle{}, source);
  if (!from || from->kind != FileKind::file) return fail(Error::WindowsManagerCopyFailed);
  if (auto to = fs_.statAt(FileHandle{}, destination); to && to->kind != FileKind::file) {
    return fail(Error::WindowsManagerCopyFailed);
  }
  auto content = fs_.fileContent(source);
  if (!content) return fail(Error::WindowsManagerCopyFailed);
  const std::string temp = std::string(destination) + ".tmp-4242-" + std::to_string(++copies_);
  Status copied = [&]() -> Status {
    HM_TRY_ASSIGN(auto file, createFileOwned(fs_, FileHandle{}, temp, {.mode = CreateMode::exclusive}));
    HM_TRY(writeText(fs_, file.get(), *content));
    HM_TRY(fs_.flush(file.get()));
    file.reset();
    return fs_.rename(FileHandle{}, temp, FileHandle{}, destination, true);
  }();
  if (copied) return {};
  (void)fs_.remove(FileHandle{}, temp);
  return fail(Error::WindowsManagerCopyFailed);
}

Status StandInMachine::startDetached(std::span<const std::string> arguments,
                                     const std::optional<std::string>& workingDirectory,
                                     std::string_view operation) {
  HM_TRY(machineChange("start " + std::string(operation)));
  if (operation == "start-application-launcher" && failLaunches_ > 0) {
    --failLaunches_;
    return fail(Error::SpawnFailed);
  }
  started_.push_back({{arguments.begin(), arguments.end()}, workingDirectory.value_or(""), std::string(operation)});
  return {};
}

Machine StandInMachine::record() {
  return Machine{
      .fs = fs_,
      .tools =
          {
              .run = [this](std::string_view operation, std::span<const std::string>) {
                return machineChange("run " + std::string(operation));
              },
              // Queries change nothing: no legacy task exists here.
              .runQuietly = [this](std::span<const std::string>, std::string_view operation) -> Result<bool> {
                if (operation.starts_with("query")) return false;
                HM_TRY(machineChange("run " + std::string(operation)));
                return true;
              },
              .runDiscardingOutput = [this](std::span<const std::string>,
                                            std::string_view operation) -> Result<CommandTermination> {
                HM_TRY(machineChange("run " + std::string(operation)));
                return CommandTermination{.exited = true, .exitCode = 0};
              },
              .startDetached = [this](std::span<const std::string> arguments,
                                      const std::optional<std::string>& workingDirectory,
                                      std::string_view operation) {
                return startDetached(arguments, workingDirectory, operation);
              },
          },
      .pause = [](std::uint32_t) {},
      .shell =
          {
              .createShortcut = [this](std::string_view shortcut, std::string_view target, std::string_view,
                                       std::string_view) -> Status {
                HM_TRY(machineChange("shortcut " + std::string(shortcut)));
                auto folder = pathParent(shortcut);
                if (!folder || fs_.kindOf(*folder) != FileKind::directory) return fail(Error::WindowsCommandFailed);
                fs_.addFile(shortcut, std::string(kShortcutPrefix) + std::string(target));
                return {};
              },
              .removeShortcut = [this](std::string_view shortcut, std::string_view launcher,
                                       std::string_view) -> Status {
                HM_TRY(machineChange("remove shortcut " + std::string(shortcut)));
                auto content = fs_.fileContent(shortcut);
                if (content && content->starts_with(kShortcutPrefix) &&
                    sameIgnoringCase(std::string_view(*content).substr(kShortcutPrefix.size()), launcher)) {
                  fs_.removeEntry(shortcut);
                }
                return {};
              },
              .preflightShortcut = [this](std::string_view shortcut, std::string_view) -> Status {
                auto kind = fs_.kindOf(shortcut);
                if (kind == FileKind::directory || kind == FileKind::symlink) return fail(Error::WindowsCommandFailed);
                return {};
              },
              .registerEntry = [this](const UninstallManifest& manifest, std::string_view appDir,
                                      std::string_view uninstallExePath) {
                return registerEntry(manifest, appDir, uninstallExePath);
              },
              .deleteEntry = [this](std::string_view identifier, std::string_view channel) -> Status {
                HM_TRY_ASSIGN(auto key, uninstallRegistryKey(identifier, channel));
                if (!registry.contains(key)) return {};
                HM_TRY(machineChange("reg delete " + key));
                registry.erase(key);
                return {};
              },
              .querySpecialFolder = [this](std::string_view name) -> Result<std::string> {
                if (name == kDesktopSpecialFolder) return desktopFolder_;
                if (name == kProgramsSpecialFolder) return programsFolder_;
                return fail(Error::KnownFolderLookupFailed);
              },
          },
      .paths =
          {
              .ownExecutablePath = [this]() -> Result<std::string> {
                if (ownPath_.empty()) return fail(Error::FileNotFound);
                return ownPath_;
              },
              .copyFile = [this](std::string_view source, std::string_view destination) {
                return copyFile(source, destination);
              },
              .readFileExact = [this](std::string_view path, std::span<std::byte> into) {
                auto content = fs_.fileContent(path);
                if (!content || content->size() != into.size()) return false;
                std::copy_n(reinterpret_cast<const std::byte*>(content->data()), content->size(), into.data());
                return true;
              },
              .deleteAtRestart = [this](std::string_view path) {
                return machineChange("delete at restart " + std::string(path));
              },
          },
  };
}

}  // namespace hm::test
