// End-to-end tests of Windows integration: the integration driver runs in a process of
// its own with a private local application-data folder, profile and roaming folder, and
// talks to the PowerShell stand-in and Wine's reg.exe.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "extractor/integration/manifest/uninstall_manifest.h"
#include "tests/support/test_support.h"

namespace hm {
namespace {

namespace fs = std::filesystem;
using test::narrow;
using test::widen;

// Launches integration-driver.exe as a child process and checks what it leaves on disk, in the
// registry, on its output streams and in the log of PowerShell calls. An Install lays out a
// scratch tree, options() points the child's environment at it, and drive() runs one verb of the
// driver. Expected scripts and paths are rebuilt here and compared with the log. The registry lies
// outside the scratch tree, so identifiers are made unique and the Install destructor deletes its
// key. Changes to the tree or environment affect only the drive() calls that follow them.
std::string uniqueIdentifier(std::string_view tag) {
  // Separates identifiers made within one process, even with the same tag and in the same tick;
  // the process id and tick count separate different runs.
  static std::atomic<unsigned> counter{0};
  return "com.hollowmere.integ-" + std::string(tag) + "-" + std::to_string(GetCurrentProcessId()) +
         "-" + std::to_string(counter++) + "-" + std::to_string(GetTickCount64());
}

std::string systemTool(const char* name) {
  wchar_t system[MAX_PATH];
  // On success the returned length leaves out the terminating null, so it can be used directly as
  // the string length.
  UINT n = GetSystemDirectoryW(system, MAX_PATH);
  return narrow(std::wstring(system, n)) + "\\" + name;
}

// What the product does to a value placed between single quotes (for the two quote
// characters these fixtures use).
std::string quoted(std::string text) {
  // PowerShell also takes U+2019, the bytes E2 80 99, as a single quote, so both characters have
  // to be doubled: o'brien becomes o''brien.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\'') {
      out += "''";
    } else if (text.compare(i, 3, "\xE2\x80\x99") == 0) {
      out += "\xE2\x80\x99\xE2\x80\x99";
      // Two bytes are skipped here and the loop's own increment passes the third, so the rest of
      // the character is not copied again.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// One install laid out by a test: <scratch>\Local\<identifier>\<leaf>\app with its
// launcher, version metadata and uninstall manager, and a profile whose folder names
// hold an apostrophe, so every script has to quote.
struct Install {
  fs::path scratch;
  std::string identifier;
  // Not const: a test can change it between two runs to rename the app while the identifier, and
  // with it the root, stays the same.
  std::string name;
  std::string channel;
  fs::path localAppData, profile, roaming, root, app, log;

  // An empty leaf means the root folder is named after the channel, which is the layout
  // integration accepts. Passing "other" with channel "stable" gives <identifier>\other, a root
  // that does not match its channel.
  Install(std::string_view tag, std::string displayName, std::string channelName,
          std::string leaf = "")
      : scratch(test::makeScratchDir(tag)),
        identifier(uniqueIdentifier(tag)),
        name(std::move(displayName)),
        channel(std::move(channelName)) {
    localAppData = scratch / "Local";
    profile = scratch / "o'brien profile";
    roaming = profile / "AppData" / "Roaming";
    root = localAppData / widen(identifier) / widen(leaf.empty() ? channel : leaf);
    app = root / "app";
    log = scratch / "powershell.log";
    fs::create_directories(app / "bin");
    fs::create_directories(app / "Resources");
    fs::create_directories(roaming);
    test::writeFileBytes(app / "bin" / "launcher.exe", "launcher");
    // The version given here is what the first-run test later expects to find as DisplayVersion in
    // the registry.
    test::writeFileBytes(app / "Resources" / "version.json",
                         "{\"identifier\": \"x\", \"version\": \"1.2.3\", \"hash\": \"h\"}");
    // The content serves as a marker: comparing it with uninstall.exe tells which manager was
    // copied into the root.
    test::writeFileBytes(app / "Resources" / "uninstall", "manager v1");
  }

  std::string s(const fs::path& p) const { return narrow(p.wstring()); }
  std::string launcher() const { return s(app) + "\\bin\\launcher.exe"; }
  std::string desktopFolder() const { return s(profile) + "\\Desktop"; }
  std::string programsFolder() const {
    return s(roaming) + "\\Microsoft\\Windows\\Start Menu\\Programs";
  }
  // Built from the current identifier and channel, so changing either after a run would make the
  // destructor look for a different key.
  std::string registryKey() const {
    return "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + identifier + "." + channel;
  }
  fs::path manifestPath() const { return root / ".hollowmere-uninstall.json"; }

  // Returns a fresh set on each call, so a test can add variables to its copy without affecting
  // later runs. The three folder variables keep the child's files below scratch, and the working
  // directory makes any relative path land there too.
  test::RunOptions options() const {
    test::RunOptions o;
    o.environment[L"LOCALAPPDATA"] = localAppData.wstring();
    o.environment[L"USERPROFILE"] = profile.wstring();
    o.environment[L"APPDATA"] = roaming.wstring();
    o.environment[L"HOLLOWMERE_TEST_POWERSHELL_LOG"] = log.wstring();
    o.workingDirectory = scratch;
    return o;
  }

  test::RunResult drive(const std::vector<std::string>& args, test::RunOptions o) const {
    std::vector<std::wstring> wide;
    for (const auto& a : args) wide.push_back(widen(a));
    return test::runProgram(test::binDir() / "integration-driver.exe", wide, o);
  }
  test::RunResult drive(const std::vector<std::string>& args) const { return drive(args, options()); }

  // Extra arguments go after the channel, where the driver reads an optional root name and then
  // --hold-mutex.
  test::RunResult integrate(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"integrate", s(app), identifier, name, channel};
    args.insert(args.end(), extra.begin(), extra.end());
    return drive(args);
  }

  // Reads the whole log, one JSON object a line, in the order the calls were made. A log that does
  // not exist means PowerShell was not run and gives an empty list. Calls of several runs add up
  // unless the log is removed in between.
  std::vector<nlohmann::json> powerShellCalls() const {
    std::vector<nlohmann::json> calls;
    if (!fs::exists(log)) return calls;
    std::string text = test::readFileBytes(log);
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      calls.push_back(nlohmann::json::parse(text.substr(at, end - at)));
      at = end + 1;
    }
    return calls;
  }

  UninstallManifest manifest() const {
    auto parsed = parseUninstallManifest(test::readFileBytes(manifestPath()));
    // The fatal ASSERT form cannot be used in a function that returns a value, so a failed parse
    // is recorded here and the caller goes on with an empty manifest.
    EXPECT_TRUE(parsed);
    return parsed ? *parsed : UninstallManifest{};
  }

  // Runs in the test's own environment and not in that of options(); the key is found by name
  // alone.
  test::RunResult reg(std::vector<std::string> args) const {
    std::vector<std::wstring> wide;
    for (const auto& a : args) wide.push_back(widen(a));
    return test::runProgram(widen(systemTool("reg.exe")), wide);
  }

  // Runs even when an ASSERT ends the test early. The result is ignored because many tests never
  // register an entry, and deleting a missing key then simply fails. The 64-bit view is the one
  // the queries use as well.
  ~Install() { reg({"delete", registryKey(), "/f", "/reg:64"}); }
};

// Compared with the logged script as a whole, so a change in wording, line order or line ends in
// the product has to be repeated here. The paths go through quoted() because the profile folder
// holds an apostrophe.
std::string createScript(const std::string& shortcut, const Install& in) {
  return "$WshShell = New-Object -ComObject WScript.Shell\n"
         "$Shortcut = $WshShell.CreateShortcut('" + quoted(shortcut) + "')\n"
         "$Shortcut.TargetPath = '" + quoted(in.launcher()) + "'\n"
         "$Shortcut.WorkingDirectory = '" + quoted(in.s(in.app) + "\\bin") + "'\n"
         "$Shortcut.IconLocation = '" + quoted(in.launcher()) + "'\n"
         "$Shortcut.WindowStyle = 1\n"
         "$Shortcut.Save()\n";
}

// The folder name goes in bare because it is an enumeration member of SpecialFolder and not a
// string.
std::string folderScript(const char* folder) {
  return std::string("[Console]::OutputEncoding = [Text.UTF8Encoding]::new(); "
                     "[Environment]::GetFolderPath([Environment+SpecialFolder]::") + folder + ")";
}

// Follows one install from nothing to registered and back to unregistered. The curly quote in the
// name reaches the shortcut paths and scripts, so both kinds of quote character are exercised
// together.
TEST(WindowsIntegration, FirstRunCreatesManagerManifestShortcutsAndRegistryEntry) {
  Install in("first", "Notes\xE2\x80\x99 Pad", "stable");
  auto ran = in.integrate();
  ASSERT_EQ(ran.exitCode, 0u) << ran.err;

  EXPECT_EQ(test::readFileBytes(in.root / "uninstall.exe"), "manager v1");

  UninstallManifest m = in.manifest();
  std::string desktopShortcut = in.desktopFolder() + "\\Notes\xE2\x80\x99 Pad.lnk";
  std::string startShortcut = in.programsFolder() + "\\Notes\xE2\x80\x99 Pad.lnk";
  EXPECT_EQ(m.install_nonce.size(), 32u);
  EXPECT_EQ(m.identifier, in.identifier);
  EXPECT_EQ(m.desktop_shortcut, desktopShortcut);
  EXPECT_EQ(m.start_menu_shortcut, startShortcut);
  // No root name was passed to the driver, yet the manifest records one: it equals the last
  // component of the root, which here is the channel.
  EXPECT_EQ(m.install_root_name, std::optional<std::string>("stable"));
  EXPECT_EQ(m.data_path_versions, std::optional<std::vector<std::uint32_t>>(std::vector<std::uint32_t>{1}));
  EXPECT_TRUE(fs::is_regular_file(widen(desktopShortcut)));
  EXPECT_TRUE(fs::is_regular_file(widen(startShortcut)));

  // Exactly these PowerShell runs, with these texts and the fixed argument list.
  auto calls = in.powerShellCalls();
  // Fatal on a mismatch, since calls[0] to calls[3] are indexed below. The four are two folder
  // lookups followed by two shortcut creations, desktop first in each pair.
  ASSERT_EQ(calls.size(), 4u);
  const std::vector<std::string> fixed = {"-NoProfile", "-NonInteractive", "-WindowStyle",
                                          "Hidden", "-Command"};
  for (const auto& call : calls) {
    auto args = call["arguments"].get<std::vector<std::string>>();
    // Five fixed arguments and one more after -Command.
    ASSERT_EQ(args.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 5), fixed);
    EXPECT_EQ(call["exitCode"], 0);
  }
  EXPECT_EQ(calls[0]["script"], folderScript("DesktopDirectory"));
  EXPECT_EQ(calls[1]["script"], folderScript("Programs"));
  EXPECT_EQ(calls[2]["script"], createScript(desktopShortcut, in));
  EXPECT_EQ(calls[3]["script"], createScript(startShortcut, in));

  EXPECT_NE(ran.err.find("Created Windows shortcut: " + desktopShortcut + "\n"), std::string::npos);
  EXPECT_NE(ran.err.find("Registered Windows uninstaller: " + in.registryKey() + "\n"), std::string::npos);

  auto query = in.reg({"query", in.registryKey(), "/reg:64"});
  ASSERT_EQ(query.exitCode, 0u);
  std::string uninstallExe = in.s(in.root) + "\\uninstall.exe";
  // The DisplayName check stops before the curly quote, so it does not depend on how reg.exe
  // prints that character. The paths in the icon and uninstall commands are expected inside double
  // quotes, with the icon index or switches outside them.
  for (std::string expected :
       {std::string("DisplayName    REG_SZ    Notes"), std::string("DisplayVersion    REG_SZ    1.2.3"),
        "DisplayIcon    REG_SZ    \"" + in.launcher() + "\",0",
        "InstallLocation    REG_SZ    " + in.s(in.app),
        "UninstallString    REG_SZ    \"" + uninstallExe + "\" --uninstall",
        "QuietUninstallString    REG_SZ    \"" + uninstallExe + "\" --uninstall --quiet",
        std::string("NoModify    REG_DWORD    0x1"), std::string("NoRepair    REG_DWORD    0x1")}) {
    EXPECT_NE(query.out.find(expected), std::string::npos) << expected << "\n" << query.out;
  }

  // The entry goes with everything in it; a second deletion finds it gone and succeeds
  // without running a failing "delete".
  auto deleted = in.drive({"delete-entry", in.identifier, in.channel});
  EXPECT_EQ(deleted.exitCode, 0u) << deleted.err;
  // A failing query is the proof that the key is gone, since reg.exe returns a non-zero code for a
  // key it cannot find.
  EXPECT_NE(in.reg({"query", in.registryKey(), "/reg:64"}).exitCode, 0u);
  auto again = in.drive({"delete-entry", in.identifier, in.channel});
  EXPECT_EQ(again.exitCode, 0u) << again.err;
  EXPECT_EQ(again.err.find("operation=delete-uninstall-registry-entry"), std::string::npos) << again.err;
}

// Integrates twice under one identifier and channel with a different display name. Shortcuts
// recorded by the first run must go, and so must an unrecorded one in the older naming style,
// provided it points at this launcher.
TEST(WindowsIntegration, SecondRunWritesANewNonceAndReplacesEarlierShortcuts) {
  Install in("second", "Old Notes", "canary");
  ASSERT_EQ(in.integrate().exitCode, 0u);
  // Has to be read now, because the second run overwrites the manifest.
  std::string firstNonce = in.manifest().install_nonce;
  test::writeFileBytes(in.app / "Resources" / "uninstall", "manager v2");

  // Shortcuts named in the older style without the channel: the one still pointing at
  // the launcher goes, the one the user pointed elsewhere stays.
  std::string legacyDesktop = in.desktopFolder() + "\\Notes.lnk";
  std::string legacyPrograms = in.programsFolder() + "\\Notes.lnk";
  ASSERT_EQ(in.drive({"create", legacyDesktop, in.launcher(), "C:\\", in.launcher()}).exitCode, 0u);
  ASSERT_EQ(in.drive({"create", legacyPrograms, "C:\\windows\\notepad.exe", "C:\\", "C:\\x"}).exitCode, 0u);

  // Only the name changes, so the second run finds the first run's manifest in the same root, and
  // that manifest still records "Old Notes (Canary).lnk" in both folders.
  in.name = "Notes";
  auto ran = in.integrate();
  ASSERT_EQ(ran.exitCode, 0u) << ran.err;

  UninstallManifest m = in.manifest();
  EXPECT_NE(m.install_nonce, firstNonce);
  EXPECT_EQ(m.name, "Notes");
  EXPECT_EQ(test::readFileBytes(in.root / "uninstall.exe"), "manager v2");
  EXPECT_FALSE(fs::exists(widen(in.desktopFolder() + "\\Old Notes (Canary).lnk")));
  EXPECT_FALSE(fs::exists(widen(in.programsFolder() + "\\Old Notes (Canary).lnk")));
  EXPECT_TRUE(fs::exists(widen(in.desktopFolder() + "\\Notes (Canary).lnk")));
  EXPECT_TRUE(fs::exists(widen(in.programsFolder() + "\\Notes (Canary).lnk")));
  EXPECT_FALSE(fs::exists(widen(legacyDesktop)));
  EXPECT_TRUE(fs::exists(widen(legacyPrograms)));
  // Leaving the shortcut that points elsewhere is an ordinary outcome and must not be reported as
  // a failed removal.
  EXPECT_EQ(ran.err.find("Warning:"), std::string::npos) << ran.err;
}

// The first run succeeds, so both shortcuts already exist when the second one fails. Neither may
// remain afterwards, while the manager copy and the manifest, which are written before the
// shortcuts, keep the state of the second run.
TEST(WindowsIntegration, FailingStartMenuShortcutRemovesBothShortcuts) {
  Install in("failing", "Notes", "dev");
  ASSERT_EQ(in.integrate().exitCode, 0u);
  std::string firstNonce = in.manifest().install_nonce;
  test::writeFileBytes(in.app / "Resources" / "uninstall", "manager v2");

  test::RunOptions o = in.options();
  // "Start Menu" is part of the Programs folder's path but not of the desktop folder's name, so
  // the desktop shortcut is created first and the failure comes at the second one.
  o.environment[L"HOLLOWMERE_TEST_POWERSHELL_FAIL_CREATE"] = L"Start Menu";
  auto ran = in.drive({"integrate", in.s(in.app), in.identifier, in.name, in.channel}, o);
  EXPECT_EQ(ran.exitCode, 1u);
  EXPECT_NE(ran.err.find("[hollowmere windows command] operation=create-shortcut "
                         "executable=powershell.exe exitCode=1\n"),
            std::string::npos)
      << ran.err;
  EXPECT_NE(ran.err.find("error: WindowsCommandFailed"), std::string::npos);

  std::string file = "\\Notes (Development).lnk";
  EXPECT_FALSE(fs::exists(widen(in.desktopFolder() + file)));
  EXPECT_FALSE(fs::exists(widen(in.programsFolder() + file)));
  UninstallManifest m = in.manifest();
  // A new nonce together with the error shows that the manifest was replaced before the failure
  // and is not rolled back.
  EXPECT_NE(m.install_nonce, firstNonce);
  EXPECT_EQ(m.desktop_shortcut, in.desktopFolder() + file);
  EXPECT_EQ(test::readFileBytes(in.root / "uninstall.exe"), "manager v2");
}

// The driver takes the install mutex first and then runs the integration on the same thread. A
// Windows mutex can be taken again by the thread that owns it; if the second acquisition blocked
// instead, the run would show up as timed out.
TEST(WindowsIntegration, TakesTheMutexAgainOnTheThreadThatHoldsIt) {
  Install in("mutex", "Notes", "stable");
  // The app path differs from the managed one only in letter case, which is accepted.
  std::string app = in.s(in.app);
  // Swaps the last three characters, "app", for "APP". The parent folder, from which the driver
  // derives the mutex, keeps its spelling.
  app.replace(app.size() - 3, 3, "APP");
  // The "-" holds the place of the root name and leaves it unset, because the driver looks for
  // --hold-mutex only as the seventh argument.
  auto ran = in.drive({"integrate", app, in.identifier, in.name, in.channel, "-", "--hold-mutex"});
  EXPECT_FALSE(ran.timedOut);
  EXPECT_EQ(ran.exitCode, 0u) << ran.err;
  EXPECT_TRUE(fs::exists(in.manifestPath()));
}

// Each case breaks one precondition and expects its error, and also that no manager copy, manifest
// or desktop folder has appeared. This holds the integration to doing its checks before its first
// write.
TEST(WindowsIntegration, RefusesBeforeChangingAnything) {
  struct Case {
    const char* what;
    std::string name, channel, leaf;
    // Run after the layout is complete, to take away or replace a file; null when the name,
    // channel or leaf alone makes the case.
    std::function<void(const Install&)> arrange;
    const char* error;
  };
  const Case cases[] = {
      {"channel in another case", "Notes", "Stable", "", nullptr, "InvalidInstallIdentity"},
      {"name of 241 bytes", std::string(241, 'n'), "stable", "", nullptr, "InvalidInstallIdentity"},
      {"name with a tab", "No\ttes", "stable", "", nullptr, "InvalidInstallIdentity"},
      {"leaf of another install", "Notes", "stable", "other", nullptr, "InvalidInstallLocation"},
      {"no bundled manager", "Notes", "stable", "",
       [](const Install& in) { fs::remove(in.app / "Resources" / "uninstall"); }, "InvalidUninstallManager"},
      {"a folder as manager", "Notes", "stable", "",
       [](const Install& in) {
         // The file has to go first, since a folder cannot be created at a path a file occupies.
         fs::remove(in.app / "Resources" / "uninstall");
         fs::create_directory(in.app / "Resources" / "uninstall");
       },
       "InvalidUninstallManager"},
      {"no launcher", "Notes", "stable", "",
       [](const Install& in) { fs::remove(in.app / "bin" / "launcher.exe"); }, "FileNotFound"},
  };
  for (const auto& c : cases) {
    // A new install for each case, so that files left by one cannot hide or cause a failure in the
    // next.
    Install in("refused", c.name, c.channel, c.leaf);
    if (c.arrange) c.arrange(in);
    auto ran = in.integrate();
    EXPECT_EQ(ran.exitCode, 1u) << c.what;
    EXPECT_NE(ran.err.find(std::string("error: ") + c.error), std::string::npos) << c.what << ": " << ran.err;
    EXPECT_FALSE(fs::exists(in.root / "uninstall.exe")) << c.what;
    EXPECT_FALSE(fs::exists(in.manifestPath())) << c.what;
    // The layout makes the profile but no Desktop in it, so the folder could only come from the
    // integration.
    EXPECT_FALSE(fs::exists(in.profile / "Desktop")) << c.what;
  }
  // A name of exactly 240 bytes is accepted.
  Install longName("refused", std::string(240, 'n'), "stable", "stable");
  auto accepted = longName.integrate();
  EXPECT_EQ(accepted.exitCode, 0u) << accepted.err;
}

// Makes the desktop lookup through PowerShell fail, so the desktop has to be derived from
// USERPROFILE. An absolute profile gives its Desktop folder; a relative one must end in an error,
// for the lookup alone and for a whole integration.
TEST(ShellFolderFallback, AcceptsOnlyAnAbsoluteProfile) {
  Install in("fallback", "Notes", "stable");
  test::RunOptions o = in.options();
  o.environment[L"HOLLOWMERE_TEST_POWERSHELL_FAIL_FOLDER"] = L"DesktopDirectory";
  auto absolute = in.drive({"folders"}, o);
  ASSERT_EQ(absolute.exitCode, 0u) << absolute.err;
  EXPECT_EQ(absolute.out, in.desktopFolder() + "\n" + in.programsFolder() + "\n");

  // A relative profile would put the shortcuts below the current folder and record
  // paths no later run could match.
  o.environment[L"USERPROFILE"] = L"relative profile";
  auto relative = in.drive({"folders"}, o);
  EXPECT_EQ(relative.exitCode, 1u);
  EXPECT_NE(relative.err.find("error: KnownFolderLookupFailed"), std::string::npos) << relative.err;
  auto integrated = in.drive({"integrate", in.s(in.app), in.identifier, in.name, in.channel}, o);
  EXPECT_EQ(integrated.exitCode, 1u);
  // The child's working directory is scratch, so this is where a relative profile would have been
  // created.
  EXPECT_FALSE(fs::exists(in.scratch / "relative profile"));
  EXPECT_FALSE(fs::exists(in.manifestPath()));
}

// Feeds chosen text to the folder lookup as PowerShell's answer. Blanks and line breaks around it
// are removed, other control characters stay, and an answer that is not an absolute path is
// replaced by the folder derived from the environment.
TEST(ShellFolderAnswer, TrimsOnlyBlanksAndLineBreaksAndNeedsAnAbsolutePath) {
  Install in("answer", "Notes", "stable");
  // Never created on disk: the "folders" verb only prints what it resolved, so the answer does not
  // have to exist.
  const std::string shell = in.s(in.scratch) + "\\Shell";
  const std::string fallback = in.desktopFolder() + "\n" + in.programsFolder() + "\n";
  struct Case {
    const char* what;
    std::string answer;
    std::string folders;  // what the driver prints: desktop and Programs folder
  };
  // One answer serves both lookups, so an accepted path is printed twice, while the fallback
  // prints two different folders. "C:Shell" names a drive but has no separator after the colon, so
  // it depends on that drive's current folder and counts as relative.
  const Case cases[] = {
      {"CR LF and blanks around", " \t" + shell + "\r\n", shell + "\n" + shell + "\n"},
      {"form feed and vertical tab kept", shell + "\f\v\r\n", shell + "\f\v\n" + shell + "\f\v\n"},
      {"relative answer", "Shell\r\n", fallback},
      {"drive-relative answer", "C:Shell\r\n", fallback},
      {"only blanks", " \r\n\t", fallback},
  };
  for (const auto& c : cases) {
    test::RunOptions o = in.options();
    o.environment[L"HOLLOWMERE_TEST_POWERSHELL_FOLDER_ANSWER"] = widen(c.answer);
    auto ran = in.drive({"folders"}, o);
    EXPECT_EQ(ran.exitCode, 0u) << c.what << ": " << ran.err;
    EXPECT_EQ(ran.out, c.folders) << c.what;
  }
}

// Starts from a manifest written by a real integration and alters one thing at a time, so that
// each refusal can be put down to that change.
TEST(UninstallManifestRead, ChecksTheFileTheRootAndTheShortcutPaths) {
  Install in("read", "Notes", "stable");
  ASSERT_EQ(in.integrate().exitCode, 0u);
  const std::string original = test::readFileBytes(in.manifestPath());
  // Overwrites the manifest in place and keeps the root argument the same, so the cases differ
  // only in the bytes of the file.
  auto read = [&](const std::string& bytes) {
    test::writeFileBytes(in.manifestPath(), bytes);
    return in.drive({"read-manifest", in.s(in.manifestPath()), in.s(in.root)});
  };
  auto ok = read(original);
  ASSERT_EQ(ok.exitCode, 0u) << ok.err;
  // Parsing and formatting again must give back the same bytes, so the layout and field order of
  // the written file are checked as well.
  EXPECT_EQ(ok.out, original);

  // Searches for the value as JSON text, with its surrounding quotes and doubled backslashes. The
  // quotes make it match a whole value only: replacing the identifier does not touch a path that
  // contains it. Each call starts from the original, so changes do not add up.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = original;
    std::string needle = nlohmann::json(from).dump();
    text.replace(text.find(needle), needle.size(), nlohmann::json(to).dump());
    return text;
  };
  std::string desktop = in.desktopFolder() + "\\Notes.lnk";
  std::string upper = desktop;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string padded = original;
  // The spaces go in before the closing brace, where JSON allows them, and bring the size to
  // exactly 65536: an original of 600 bytes would get 64936. One more byte in the next case
  // crosses the limit.
  padded.insert(padded.size() - 1, 65536 - original.size(), ' ');
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;  // nullptr: accepted
  };
  // Letter case, a "." component and another folder are tolerated in a shortcut path, but its file
  // name must fit the install and the path must be absolute. The duplicate-field case cuts the
  // final line break and brace, two characters, and adds a second identifier before closing the
  // object again.
  const Case cases[] = {
      {"exactly 65536 bytes", padded, nullptr},
      {"65537 bytes", padded + " ", "InvalidUninstallManifest"},
      {"shortcut path in other letter case", replaced(desktop, upper), nullptr},
      {"shortcut path with a redundant component",
       replaced(desktop, in.s(in.profile) + "\\.\\Desktop\\Notes.lnk"), nullptr},
      // A shell folder may have moved since the shortcut was recorded.
      {"shortcut in another folder", replaced(desktop, in.s(in.scratch) + "\\Notes.lnk"), nullptr},
      {"shortcut of another name", replaced(desktop, in.desktopFolder() + "\\Other.lnk"),
       "InvalidUninstallManifest"},
      {"relative shortcut path", replaced(desktop, "Desktop\\Notes.lnk"), "InvalidUninstallManifest"},
      {"drive-relative shortcut path", replaced(desktop, "C:Desktop\\Notes.lnk"), "InvalidUninstallManifest"},
      {"identifier of another install", replaced(in.identifier, in.identifier + "x"), "InvalidUninstallLocation"},
      {"second identifier", original.substr(0, original.size() - 2) + ",\n  \"identifier\": \"x\"\n}",
       "DuplicateField"},
  };
  for (const auto& c : cases) {
    auto ran = read(c.bytes);
    if (c.error == nullptr) {
      EXPECT_EQ(ran.exitCode, 0u) << c.what << ": " << ran.err;
    } else {
      EXPECT_EQ(ran.exitCode, 1u) << c.what;
      EXPECT_NE(ran.err.find(std::string("error: ") + c.error), std::string::npos) << c.what << ": " << ran.err;
    }
  }

  // The same document lying in the root of another channel belongs to no install there.
  fs::path canary = in.localAppData / widen(in.identifier) / "canary";
  fs::create_directories(canary);
  test::writeFileBytes(canary / ".hollowmere-uninstall.json", original);
  auto elsewhere = in.drive({"read-manifest", in.s(canary / ".hollowmere-uninstall.json"), in.s(canary)});
  EXPECT_NE(elsewhere.err.find("error: InvalidUninstallManifest"), std::string::npos) << elsewhere.err;

  // The file must be removed before a folder can take its path below; in between, the missing file
  // is checked on its own.
  fs::remove(in.manifestPath());
  EXPECT_NE(in.drive({"read-manifest", in.s(in.manifestPath()), in.s(in.root)}).err.find("error: FileNotFound"),
            std::string::npos);
  fs::create_directory(in.manifestPath());
  EXPECT_NE(in.drive({"read-manifest", in.s(in.manifestPath()), in.s(in.root)}).err.find("error: IsDir"),
            std::string::npos);
}

// Covers two scripts side by side. Removal deletes a shortcut only if its target is the given
// launcher, and the preflight probe reports whether a path could be dealt with while leaving it as
// it was.
TEST(ShortcutScripts, RemoveOnlyOwnedShortcutsAndProbeWithoutChanging) {
  Install in("owned", "Notes", "stable");
  // No integration has run in this test, so nothing else has made the desktop folder yet.
  fs::create_directories(widen(in.desktopFolder()));
  std::string owned = in.desktopFolder() + "\\owned.lnk";
  std::string foreign = in.desktopFolder() + "\\foreign.lnk";
  test::RunOptions o = in.options();
  ASSERT_EQ(in.drive({"create", owned, in.launcher(), "C:\\", in.launcher()}, o).exitCode, 0u);
  ASSERT_EQ(in.drive({"create", foreign, "C:\\windows\\notepad.exe", "C:\\", "C:\\x"}, o).exitCode, 0u);

  // Exit code 0 covers removed, left alone and absent alike, so the checks on the files below are
  // what tells them apart.
  for (const std::string& path : {owned, foreign, in.desktopFolder() + "\\absent.lnk"}) {
    auto ran = in.drive({"remove-if-owned", path, in.launcher(), "delete-desktop-shortcut"}, o);
    EXPECT_EQ(ran.exitCode, 0u) << path << ": " << ran.err;
  }
  EXPECT_FALSE(fs::exists(widen(owned)));
  EXPECT_TRUE(fs::exists(widen(foreign)));

  std::string notAShortcut = in.desktopFolder() + "\\edited.lnk";
  test::writeFileBytes(widen(notAShortcut), "not a shortcut");
  std::string folder = in.desktopFolder() + "\\folder.lnk";
  fs::create_directory(widen(folder));
  // The probe does not ask about ownership or content: a foreign shortcut, a file that is no
  // shortcut and a missing path all pass. Only the folder below is refused.
  for (const std::string& path : {foreign, notAShortcut, in.desktopFolder() + "\\absent.lnk"}) {
    auto ran = in.drive({"preflight", path, "preflight-desktop-shortcut"}, o);
    EXPECT_EQ(ran.exitCode, 0u) << path << ": " << ran.err;
  }
  auto probed = in.drive({"preflight", folder, "preflight-start-menu-shortcut"}, o);
  EXPECT_EQ(probed.exitCode, 1u);
  // The operation name passed on the command line comes back in the diagnostic, and exit code 2
  // sets this refusal apart from the 1 seen when creating a shortcut fails.
  EXPECT_NE(probed.err.find("operation=preflight-start-menu-shortcut executable=powershell.exe exitCode=2\n"),
            std::string::npos)
      << probed.err;
  EXPECT_TRUE(fs::exists(widen(notAShortcut)));
  EXPECT_TRUE(fs::is_directory(widen(folder)));

  // A file that does not read as a shortcut makes removal fail rather than guess.
  auto unreadable = in.drive({"remove-if-owned", notAShortcut, in.launcher(), "delete-desktop-shortcut"}, o);
  EXPECT_EQ(unreadable.exitCode, 1u);
  EXPECT_TRUE(fs::exists(widen(notAShortcut)));
}

TEST(ShortcutScripts, RemovalOfPreviousShortcutsWarnsAndIntegrationGoesOn) {
  Install in("warn", "Notes", "stable");
  // An earlier manifest that cannot be parsed only costs a warning.
  test::writeFileBytes(in.manifestPath(), "{\"identifier\": ");
  auto ran = in.integrate();
  EXPECT_EQ(ran.exitCode, 0u) << ran.err;
  EXPECT_NE(ran.err.find("Warning: Could not remove previous Windows shortcuts: error.UnexpectedEndOfInput\n"),
            std::string::npos)
      << ran.err;
  // The unreadable manifest has been replaced by a valid one, so the next run will not meet the
  // same warning.
  EXPECT_EQ(in.manifest().name, "Notes");
}

}  // namespace
}  // namespace hm

namespace hm {
namespace {

// Runs the removal step alone against hand-written manifests. From a recorded path only the file
// name is used, joined to the current desktop or Programs folder, so a manifest cannot direct the
// removal to another folder.
TEST(PreviousShortcuts, OnlyTheRecordedFileNamesAreReRootedInTheCurrentFolders) {
  Install in("previous", "Notes", "canary");
  const std::string D = in.desktopFolder(), G = in.programsFolder();
  // The shortcuts the current run is about to write; a recorded name that leads to one of these
  // must be skipped.
  const std::string ND = D + "\\Notes (Canary).lnk", NS = G + "\\Notes (Canary).lnk";
  // Carries no name or nonce and a schema version of the wrong type, so these cases also show that
  // this step does not demand a complete manifest.
  auto manifest = [&](std::string identifier, std::string channel, std::string desktop, std::string start) {
    return nlohmann::json{{"identifier", identifier}, {"channel", channel}, {"desktop_shortcut", desktop},
                          {"start_menu_shortcut", start}, {"schema_version", "not checked here"}}
        .dump();
  };
  struct Case {
    const char* what;
    std::string document;
    // In call order, the desktop before the start menu; empty when PowerShell must not be run at
    // all.
    std::vector<std::string> removals;  // shortcut paths the removal script is run for
  };
  // "Y:/other/Old.LNK/" yields G\Old.LNK, so forward slashes, a trailing separator and an
  // upper-case extension are all accepted. In the second case the start menu path already is NS,
  // which leaves one removal. "C:\a\lnk" is passed over because its name has no ".lnk" extension.
  const Case cases[] = {
      {"recorded elsewhere", manifest(in.identifier, "canary", "X:\\elsewhere\\Old.lnk", "Y:/other/Old.LNK/"),
       {D + "\\Old.lnk", G + "\\Old.LNK"}},
      {"identifier in other case", manifest("COM" + in.identifier.substr(3), "canary", "C:\\a\\Old.lnk", NS),
       {D + "\\Old.lnk"}},
      {"the new paths themselves", manifest(in.identifier, "canary", ND, NS), {}},
      {"another identifier", manifest(in.identifier + "x", "canary", "C:\\a\\Old.lnk", "C:\\a\\Old.lnk"), {}},
      {"another channel", manifest(in.identifier, "dev", "C:\\a\\Old.lnk", "C:\\a\\Old.lnk"), {}},
      {"not shortcut names", manifest(in.identifier, "canary", "C:\\a\\Old.txt", "C:\\a\\lnk"), {}},
  };
  for (const auto& c : cases) {
    // The log grows across runs, so without this a case would also see the removals of those
    // before it.
    fs::remove(in.log);
    test::writeFileBytes(in.manifestPath(), c.document);
    auto ran = in.drive({"remove-previous", in.s(in.manifestPath()), in.identifier, "canary", D, G, ND, NS,
                         in.launcher()});
    EXPECT_EQ(ran.exitCode, 0u) << c.what << ": " << ran.err;
    std::vector<std::string> removals;
    for (const auto& call : in.powerShellCalls()) {
      EXPECT_EQ(call["kind"], "remove-shortcut-if-owned") << c.what;
      removals.push_back(call["values"]["shortcut"].get<std::string>());
      EXPECT_EQ(call["values"]["target"], in.launcher()) << c.what;
    }
    EXPECT_EQ(removals, c.removals) << c.what;
  }

  // The removal script, exactly as sent.
  fs::remove(in.log);
  // The start menu path is the new one and is skipped, which leaves exactly one script to compare.
  test::writeFileBytes(in.manifestPath(), manifest(in.identifier, "canary", "C:\\a\\Old.lnk", NS));
  ASSERT_EQ(in.drive({"remove-previous", in.s(in.manifestPath()), in.identifier, "canary", D, G, ND, NS,
                      in.launcher()})
                .exitCode,
            0u);
  auto calls = in.powerShellCalls();
  ASSERT_EQ(calls.size(), 1u);
  const std::string s = quoted(D + "\\Old.lnk"), t = quoted(in.launcher());
  // Both early exits return 0 before anything is deleted: one when no file is there, one when the
  // shortcut has no target. Otherwise the target has its environment variables expanded, and both
  // sides become full paths before the comparison, which ignores letter case.
  EXPECT_EQ(calls[0]["script"],
            "$ErrorActionPreference = 'Stop'\n"
            "if (-not (Test-Path -LiteralPath '" + s + "' -PathType Leaf)) { exit 0 }\n"
            "$WshShell = New-Object -ComObject WScript.Shell\n"
            "$Target = $WshShell.CreateShortcut('" + s + "').TargetPath\n"
            "if ([String]::IsNullOrWhiteSpace($Target)) { exit 0 }\n"
            "$Target = [Environment]::ExpandEnvironmentVariables($Target)\n"
            "$Actual = [IO.Path]::GetFullPath($Target)\n"
            "$Expected = [IO.Path]::GetFullPath('" + t + "')\n"
            "if ([String]::Equals($Actual, $Expected, [StringComparison]::OrdinalIgnoreCase)) {\n"
            "    Remove-Item -LiteralPath '" + s + "' -Force\n"
            "}\n");

  // A missing manifest is nothing to do; a malformed one is its reader's error.
  fs::remove(in.manifestPath());
  EXPECT_EQ(in.drive({"remove-previous", in.s(in.manifestPath()), in.identifier, "canary", D, G, ND, NS,
                      in.launcher()})
                .exitCode,
            0u);
  test::writeFileBytes(in.manifestPath(), "{\"identifier\": 1}");
  auto malformed = in.drive({"remove-previous", in.s(in.manifestPath()), in.identifier, "canary", D, G, ND,
                             NS, in.launcher()});
  // Called directly, the step returns the reader's error; within a whole integration a manifest
  // that cannot be parsed only leads to a warning.
  EXPECT_NE(malformed.err.find("error: UnexpectedToken"), std::string::npos) << malformed.err;
}

// Registers the uninstall entry directly, without an integration. Metadata that is missing or
// unusable must not stop the registration: the version becomes 0.0.0 and a warning names the file
// and the error.
TEST(UninstallRegistry, DisplayVersionFallsBackAfterAWarning) {
  Install in("version", "Notes", "stable");
  const std::string versionPath = in.s(in.app) + "\\Resources\\version.json";
  struct Case {
    const char* what;
    std::optional<std::string> document;  // none: no file
    std::string version;
    // Empty means that no warning at all may appear, not just that the text is unchecked.
    std::string warning;
  };
  const Case cases[] = {
      {"valid with extra members", "{\"name\": \"n\", \"version\": \"2.0.1\", \"hash\": \"h\"}", "2.0.1", ""},
      {"version a number", "{\"version\": 5}", "0.0.0",
       "Warning: Could not parse installed version metadata at " + versionPath + ": error.UnexpectedToken\n"},
      {"empty version", "{\"version\": \"\"}", "0.0.0",
       "Warning: Could not parse installed version metadata at " + versionPath + ": error.InvalidAppVersion\n"},
      {"no file", std::nullopt, "0.0.0",
       "Warning: Could not read installed version metadata at " + versionPath + ": error.FileNotFound\n"},
  };
  for (const auto& c : cases) {
    // Removes the file from the layout or from the case before, so that a case without a document
    // really runs without one.
    fs::remove(in.app / "Resources" / "version.json");
    if (c.document) test::writeFileBytes(in.app / "Resources" / "version.json", *c.document);
    // The uninstall.exe named here does not exist in this test; registration succeeds regardless,
    // as the path is only recorded.
    auto ran = in.drive({"register", in.identifier, in.name, in.channel, in.s(in.app),
                         in.s(in.root) + "\\uninstall.exe"});
    EXPECT_EQ(ran.exitCode, 0u) << c.what << ": " << ran.err;
    if (c.warning.empty()) {
      EXPECT_EQ(ran.err.find("Warning:"), std::string::npos) << c.what << ": " << ran.err;
    } else {
      EXPECT_NE(ran.err.find(c.warning), std::string::npos) << c.what << ": " << ran.err;
    }
    // All cases write to the same key, so the value read must be the one set by the latest run.
    auto query = in.reg({"query", in.registryKey(), "/v", "DisplayVersion", "/reg:64"});
    EXPECT_NE(query.out.find("DisplayVersion    REG_SZ    " + c.version), std::string::npos)
        << c.what << ": " << query.out;
  }
  // The slash makes the identifier invalid, and it is refused as an identity error and not as a
  // failed reg.exe command.
  auto refused = in.drive({"register", "bad/identifier", in.name, in.channel, in.s(in.app), "C:\\u.exe"});
  EXPECT_NE(refused.err.find("error: InvalidInstallIdentity"), std::string::npos) << refused.err;

  // A key name the registry refuses: the first add fails, the key was new, so its removal
  // is attempted, and as there is nothing to remove the clean-up warning follows.
  const std::string tooLong(300, 'k');
  // Registry key names may have at most 255 characters; with ".stable" this one comes to 307.
  auto failed = in.drive({"register", tooLong, in.name, in.channel, in.s(in.app), "C:\\u.exe"});
  EXPECT_EQ(failed.exitCode, 1u);
  const std::string key = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + tooLong + ".stable";
  // The text searched for ends at "exitCode=", so the code reg.exe returns is left open.
  std::size_t report = failed.err.find(
      "[hollowmere windows command] operation=register-uninstall-registry-entry executable=reg.exe exitCode=");
  std::size_t warning =
      failed.err.find("Warning: Could not clean up incomplete Windows uninstaller registration: " + key + "\n");
  EXPECT_NE(report, std::string::npos) << failed.err;
  EXPECT_NE(warning, std::string::npos) << failed.err;
  // Compares positions in the output, so the failed command must be reported before the clean-up
  // warning.
  EXPECT_LT(report, warning);
  EXPECT_EQ(failed.err.find("Registered Windows uninstaller"), std::string::npos);
  // The caller gets the error of the failed registration, not one from the clean-up after it.
  EXPECT_NE(failed.err.find("error: WindowsCommandFailed"), std::string::npos);
}

}  // namespace
}  // namespace hm
