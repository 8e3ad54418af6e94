// The names and places of an application's shortcuts, and the folders they go into.
#include "extractor/integration/manifest/shortcut_names.h"

#include <new>
#include <string>
#include <utility>

#include "extractor/foundation/environment.h"
#include "extractor/foundation/input_byte_rules.h"
#include "extractor/foundation/path_rules.h"

namespace hm {

std::string formatDisplayName(std::string_view name, std::string_view channel) {
  std::string display(name);
  if (channel == "stable") return display;
  if (channel == "canary") {
    display += " (Canary)";
  } else if (channel == "dev") {
    display += " (Development)";
  } else {
    display += " (";
    display += channel;
    display += ")";
  }
  return display;
}

std::string shortcutFileName(std::string_view name, std::string_view channel) {
  std::string file = formatDisplayName(name, channel);
  for (char& c : file) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x20) {
      c = '_';
      continue;
    }
    switch (c) {
      case '"':
      case '*':
      case '/':
      case ':':
      case '<':
      case '>':
      case '?':
      case '\\':
      case '|':
        c = '_';
        break;
      default:
        break;
    }
  }
  while (!file.empty() && (file.back() == '.' || file.back() == ' ')) file.pop_back();
  if (file.empty()) file = "Application";
  file += ".lnk";
  return file;
}

std::string joinShortcutPath(std::string_view folder, std::string_view fileName) {
  std::string path(folder);
  if (!path.empty() && path.back() != '\\' && path.back() != '/') path += '\\';
  path += fileName;
  return path;
}

bool pathHasFileName(std::string_view path, std::string_view fileName) {
  return equalsIgnoringAsciiCase(lastPathComponent(path), fileName);
}

ShellFolderSources shellFolderSources(SpecialFolderQuery querySpecialFolder) {
  ShellFolderSources sources;
  sources.querySpecialFolder = std::move(querySpecialFolder);
  sources.environmentValue = [](std::string_view name) -> std::optional<std::string> {
    auto value = getEnvironmentValue(name);
    if (!value) return std::nullopt;
    return std::move(*value);
  };
  return sources;
}

Result<std::string> resolveDesktopFolder(const ShellFolderSources& sources) {
  try {
    auto asked = sources.querySpecialFolder(kDesktopSpecialFolder);
    if (asked) return asked;
    auto profile = sources.environmentValue("USERPROFILE");
    if (!profile) return fail(Error::EnvironmentVariableNotFound);
    std::string folder = joinPath(*profile, "Desktop");
    // Only an absolute fall-back is usable: a relative one would put the shortcuts below
    // whatever the current folder is, and no later run could find them again.
    if (!isAbsolutePath(folder)) return fail(asked.error());
    return folder;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Result<std::string> resolveProgramsFolder(const ShellFolderSources& sources) {
  try {
    auto asked = sources.querySpecialFolder(kProgramsSpecialFolder);
    if (asked) return asked;
    std::string base;
    if (auto roaming = sources.environmentValue("APPDATA")) {
      base = std::move(*roaming);
    } else if (auto profile = sources.environmentValue("USERPROFILE")) {
      base = joinPath(joinPath(*profile, "AppData"), "Roaming");
    } else {
      return fail(Error::EnvironmentVariableNotFound);
    }
    std::string folder = joinPath(joinPath(joinPath(joinPath(base, "Microsoft"), "Windows"), "Start Menu"),
                                  "Programs");
    if (!isAbsolutePath(folder)) return fail(asked.error());
    return folder;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Result<ShortcutPaths> currentShortcutPaths(const SpecialFolderQuery& querySpecialFolder,
                                           std::string_view name, std::string_view channel) {
  try {
    std::string fileName = shortcutFileName(name, channel);
    ShellFolderSources sources = shellFolderSources(querySpecialFolder);
    HM_TRY_ASSIGN(auto desktop, resolveDesktopFolder(sources));
    HM_TRY_ASSIGN(auto programs, resolveProgramsFolder(sources));
    std::string desktopShortcut = joinShortcutPath(desktop, fileName);
    std::string startMenuShortcut = joinShortcutPath(programs, fileName);
    return ShortcutPaths{std::move(desktopShortcut), std::move(startMenuShortcut), std::move(desktop),
                         std::move(programs)};
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace hm
