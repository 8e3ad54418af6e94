/*
 * Checks how an application name and channel become a display name and a shortcut file name, and
 * how the desktop and programs folders are chosen. The folder tests pass in both sources as
 * callbacks, one for the shell lookup and one for environment variables, so results don't depend
 * on the machine. failingLookup builds a pair whose lookup fails, which forces the fallback to the
 * environment.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "extractor/integration/manifest/shortcut_names.h"

namespace hm {
namespace {

TEST(DisplayName, SuffixFollowsTheChannelExactly) {
  struct Case {
    const char* channel;
    const char* display;
  };
  // The match is case-sensitive: "Stable" is not "stable", so it is shown in parentheses like any
  // unknown channel, and an empty channel still gets its empty pair.
  const Case cases[] = {{"stable", "Notes"},
                        {"canary", "Notes (Canary)"},
                        {"dev", "Notes (Development)"},
                        {"Stable", "Notes (Stable)"},
                        {"beta", "Notes (beta)"},
                        {"", "Notes ()"}};
  for (const auto& c : cases) EXPECT_EQ(formatDisplayName("Notes", c.channel), c.display) << c.channel;
}

TEST(ShortcutFileName, ReplacesForbiddenCharactersAndTrimsTheEnd) {
  struct Case {
    std::string name, channel, file;
  };
  // Each forbidden character or control byte becomes one underscore, while 0x7F and UTF-8 bytes
  // stay. Trailing dots and spaces are trimmed after the suffix is added: "Notes..." loses its
  // dots on stable, but "Notes. " on canary keeps its dot and space because ")" ends the text. A
  // name trimmed to nothing becomes "Application".
  const Case cases[] = {
      {"My/App: What?", "stable", "My_App_ What_.lnk"},
      {"a\"b*c<d>e|f\\g", "stable", "a_b_c_d_e_f_g.lnk"},
      {"tab\there\x01", "stable", "tab_here_.lnk"},
      {". . .", "stable", "Application.lnk"},
      {"", "stable", "Application.lnk"},
      {"Notes...", "stable", "Notes.lnk"},
      {"Notes. ", "canary", "Notes.  (Canary).lnk"},
      {"Caf\xC3\xA9 \xE6\x97\xA5\xE8\xA8\x98\x7F", "dev", "Caf\xC3\xA9 \xE6\x97\xA5\xE8\xA8\x98\x7F (Development).lnk"},
  };
  for (const auto& c : cases) EXPECT_EQ(shortcutFileName(c.name, c.channel), c.file) << c.name;
  // The separator is added only when the folder does not already end in one.
  EXPECT_EQ(joinShortcutPath("C:\\D", "a.lnk"), "C:\\D\\a.lnk");
  EXPECT_EQ(joinShortcutPath("C:\\D\\", "a.lnk"), "C:\\D\\a.lnk");
}

// Shell-folder sources whose look-up fails with `lookupError` and whose environment holds
// `variables`.
ShellFolderSources failingLookup(Error lookupError, std::map<std::string, std::string> variables) {
  ShellFolderSources sources;
  sources.querySpecialFolder = [lookupError](std::string_view) -> Result<std::string> {
    return fail(lookupError);
  };
  // The map is captured by copy because the callback outlives this function's parameters. An unset
  // variable gives nullopt, which stays distinct from one set to an empty string.
  sources.environmentValue = [variables](std::string_view name) -> std::optional<std::string> {
    auto found = variables.find(std::string(name));
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
  return sources;
}

TEST(ShellFolders, AskedFolderWinsOverTheEnvironment) {
  ShellFolderSources sources = failingLookup(Error::Unexpected, {{"USERPROFILE", "C:\\Users\\u"}});
  // Replaces the failing lookup while USERPROFILE stays usable, so a result under D:\Shell shows
  // that the lookup was preferred. Echoing the name also pins which folder name each resolver asks
  // for.
  sources.querySpecialFolder = [](std::string_view name) -> Result<std::string> {
    return std::string("D:\\Shell\\") + std::string(name);
  };
  EXPECT_EQ(resolveDesktopFolder(sources).value(), "D:\\Shell\\DesktopDirectory");
  EXPECT_EQ(resolveProgramsFolder(sources).value(), "D:\\Shell\\Programs");
}

TEST(ShellFolders, FallBackOnlyToAnAbsolutePath) {
  struct Case {
    const char* what;
    Error lookupError;
    std::map<std::string, std::string> variables;
    Result<std::string> desktop;
    Result<std::string> programs;
  };
  const std::string startMenu = "\\Microsoft\\Windows\\Start Menu\\Programs";
  const Case cases[] = {
      {"profile and roaming", Error::KnownFolderLookupFailed,
       {{"USERPROFILE", "C:\\Users\\u"}, {"APPDATA", "E:\\Roaming"}},
       std::string("C:\\Users\\u\\Desktop"), "E:\\Roaming" + startMenu},
      {"profile only", Error::StreamTooLong, {{"USERPROFILE", "C:\\Users\\u\\"}},
       std::string("C:\\Users\\u\\Desktop"), "C:\\Users\\u\\AppData\\Roaming" + startMenu},
      {"relative profile", Error::KnownFolderLookupFailed, {{"USERPROFILE", "Users\\u"}},
       fail(Error::KnownFolderLookupFailed), fail(Error::KnownFolderLookupFailed)},
      {"relative roaming, lookup error kept", Error::StreamTooLong,
       {{"USERPROFILE", "C:\\Users\\u"}, {"APPDATA", "Roaming"}}, std::string("C:\\Users\\u\\Desktop"),
       fail(Error::StreamTooLong)},
      {"drive-relative profile", Error::KnownFolderLookupFailed, {{"USERPROFILE", "C:Users"}},
       fail(Error::KnownFolderLookupFailed), fail(Error::KnownFolderLookupFailed)},
      {"empty profile", Error::KnownFolderLookupFailed, {{"USERPROFILE", ""}},
       fail(Error::KnownFolderLookupFailed), fail(Error::KnownFolderLookupFailed)},
      {"nothing set", Error::KnownFolderLookupFailed, {}, fail(Error::EnvironmentVariableNotFound),
       fail(Error::EnvironmentVariableNotFound)},
      {"UNC profile", Error::KnownFolderLookupFailed, {{"USERPROFILE", "\\\\server\\home\\u"}},
       std::string("\\\\server\\home\\u\\Desktop"), "\\\\server\\home\\u\\AppData\\Roaming" + startMenu},
  };
  for (const auto& c : cases) {
    ShellFolderSources sources = failingLookup(c.lookupError, c.variables);
    // Whole results are compared, so one table can expect a path in one column and an error in the
    // other.
    EXPECT_EQ(resolveDesktopFolder(sources), c.desktop) << c.what;
    EXPECT_EQ(resolveProgramsFolder(sources), c.programs) << c.what;
  }
}

}  // namespace
}  // namespace hm
