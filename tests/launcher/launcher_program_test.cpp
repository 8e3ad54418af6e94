// launcher.exe end to end under Wine: laid out in an install root in a scratch folder, it
// starts copies of the stand-in as the bundle's programs, which record how they were run.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using hm::test::narrow;
using hm::test::widen;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// What to lay out for one launcher. The defaults describe a complete stable installation, for
// which the launcher starts main.exe with no bootstrap step before it.
struct Layout {
  // Used both as the folder name and in version.json, so the two agree in these layouts.
  std::string identifier = "LauncherTestApp";
  std::string rootName = "stable";
  // Goes into version.json alone; the folder is named by rootName, so a test can make the two
  // differ.
  std::string channel = "stable";
  // Without a value no build.json is written, and the launcher then starts bun.exe.
  std::optional<std::string> buildJson = R"({"mainProcess":"kel"})";
  // Puts both uninstall.exe and the manifest into the root. Tests that need just one of them turn
  // this off and add it by hand.
  bool installRecords = true;
};

// Builds an installation on disk in its constructor and can then be run several times. Runs made
// through run() share one record file unless a test overrides it, so records() returns the
// programs of earlier runs as well.
class LaidOutLauncher {
 public:
  explicit LaidOutLauncher(const Layout& layout = {}) {
    scratch_ = hm::test::makeScratchDir("launcher-e2e");
    root_ = scratch_ / layout.identifier / layout.rootName;
    bin_ = root_ / "app" / "bin";
    resources_ = root_ / "app" / "Resources";
    fs::create_directories(bin_);
    fs::create_directories(resources_);
    const fs::path standin = hm::test::binDir() / "launcher-standin.exe";
    fs::copy_file(hm::test::binDir() / "launcher.exe", bin_ / "launcher.exe");
    for (const char* name : {"main.exe", "bun.exe", "marshfinch.exe"}) fs::copy_file(standin, bin_ / name);
    // The bundle's own manager, without an extension. It is separate from the installed
    // uninstall.exe in the root.
    fs::copy_file(standin, resources_ / "uninstall");
    // The values are joined in without JSON escaping, so an identifier or channel must not contain
    // a quote or a backslash.
    hm::test::writeFileBytes(resources_ / "version.json",
                             R"({"identifier":")" + layout.identifier + R"(","channel":")" + layout.channel +
                                 R"(","name":"Launcher Test","version":"1.0.0"})");
    if (layout.buildJson) hm::test::writeFileBytes(resources_ / "build.json", *layout.buildJson);
    if (layout.installRecords) {
      fs::copy_file(standin, root_ / "uninstall.exe");
      hm::test::writeFileBytes(root_ / ".hollowmere-uninstall.json", "{}");
    }
    record_ = scratch_ / "record.jsonl";
  }

  const fs::path& root() const { return root_; }
  const fs::path& bin() const { return bin_; }
  const fs::path& resources() const { return resources_; }
  fs::path launcher() const { return bin_ / "launcher.exe"; }
  // The launcher folder as the launcher reports it.
  std::string folder() const { return narrow(bin_.wstring()); }

  // Runs the laid-out launcher; HOLLOWMERE_CONSOLE is removed unless `options` sets it.
  hm::test::RunResult run(const std::vector<std::wstring>& args, hm::test::RunOptions options = {}) const {
    // emplace leaves an existing entry alone, so a value set by the test wins over these defaults.
    // options is a copy, and the caller's map is not changed.
    options.environment.emplace(L"HM_STANDIN_RECORD", record_.wstring());
    options.environment.emplace(L"HOLLOWMERE_CONSOLE", std::nullopt);
    return hm::test::runProgram(launcher(), args, options);
  }

  std::vector<json> records() const {
    std::vector<json> out;
    // No file means that no program has recorded itself, which tests use to show that nothing was
    // started.
    if (!fs::exists(record_)) return out;
    // Only whole lines: a program that was not waited for may still be writing its own.
    std::string text = hm::test::readFileBytes(record_);
    // Cuts the text after its last newline. One full line followed by half a line keeps the full
    // one, and text with no newline at all becomes empty.
    text.resize(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) out.push_back(json::parse(line));
    }
    return out;
  }

  // Bounded wait for a program that the launcher did not wait for.
  std::vector<json> waitForRecords(std::size_t count) const {
    // At most 600 pauses of 50 ms, about 30 seconds. After that the caller gets whatever is there
    // and must check the count itself.
    for (int i = 0; i < 600; ++i) {
      auto all = records();
      if (all.size() >= count) return all;
      Sleep(50);
    }
    return records();
  }

 private:
  fs::path scratch_, root_, bin_, resources_, record_;
};

// The first element is the program as it stood on the command line, so callers skip it or compare
// it as a path.
std::vector<std::string> argsOf(const json& record) { return record["args"].get<std::vector<std::string>>(); }

std::optional<std::string> envOf(const json& record, std::string_view name) {
  for (const auto& entry : record["env"]) {
    const std::string text = entry.get<std::string>();
    // The search starts at 1 because Windows has entries such as "=C:=C:\dir", whose name begins
    // with an equals sign. For "PATH=C:\x" it finds 4, and the value starts at 5.
    const auto eq = text.find('=', 1);
    // The name lengths must be equal before the text is compared, so that asking for PATH does not
    // match PATHEXT. The view is copied because _strnicmp needs a terminated string.
    if (eq == name.size() && _strnicmp(text.c_str(), std::string(name).c_str(), name.size()) == 0) {
      return text.substr(eq + 1);
    }
  }
  return std::nullopt;
}

// Counts every match where envOf stops at the first, which exposes a second entry that differs
// only in case.
std::size_t countEnv(const json& record, std::string_view name) {
  std::size_t n = 0;
  for (const auto& entry : record["env"]) {
    const std::string text = entry.get<std::string>();
    // The size test comes first so that the index stays inside the text. The whole condition adds
    // 0 or 1.
    n += text.size() > name.size() && text[name.size()] == '=' &&
         _strnicmp(text.c_str(), std::string(name).c_str(), name.size()) == 0;
  }
  return n;
}

std::string stemOf(const json& record) {
  // Keeps the extension, as in main.exe. The bundle's manager has none and comes out as uninstall.
  return narrow(fs::path(widen(record["program"].get<std::string>())).filename().wstring());
}

bool samePath(const std::string& a, const std::string& b) {
  return _wcsicmp(fs::path(widen(a)).lexically_normal().wstring().c_str(),
                  fs::path(widen(b)).lexically_normal().wstring().c_str()) == 0;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Drops the carriage return so that both kinds of line ending give the same text.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::size_t countLines(const std::vector<std::string>& lines, const std::string& prefix) {
  // rfind with position 0 looks at the start of the line alone, which makes it a prefix test.
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

TEST(LauncherProgram, PassesArgumentsEnvironmentFolderAndTheFullExitCode) {
  LaidOutLauncher app;
  // Covers a space, a quote, a trailing backslash and an empty argument, each of which needs
  // correct quoting. --uninstall is not first here, so it must be passed on like the others.
  const std::vector<std::wstring> args = {L"a", L"--", L"b", L"with space", L"q\"uote", L"trail\\", L"", L"--uninstall"};
  hm::test::RunOptions options;
  // Inherited in lower case; the child must see one entry with the new value, not two.
  options.environment[L"hollowmere_launcher_pid"] = L"1";
  options.environment[L"HM_INHERITED_MARKER"] = L"kept";
  // Larger than a signed 32-bit integer can hold. Printed as signed it would read -1073741819, and
  // the exact lines expected below would not match.
  options.environment[L"HM_STANDIN_EXIT"] = L"3221225477";
  auto result = app.run(args, options);
  EXPECT_EQ(result.exitCode, 3221225477u) << result.err;

  auto records = app.records();
  ASSERT_EQ(records.size(), 1u) << result.err;
  const json& main = records[0];
  EXPECT_EQ(stemOf(main), "main.exe");
  std::vector<std::string> expected = {narrow(app.bin().wstring()) + "\\main.exe"};
  for (const auto& a : args) expected.push_back(narrow(a));
  auto got = argsOf(main);
  ASSERT_EQ(got.size(), expected.size());
  // The program is compared as a path because its spelling may differ; the arguments after it must
  // match exactly.
  EXPECT_TRUE(samePath(got[0], expected[0])) << got[0];
  EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()),
            std::vector<std::string>(expected.begin() + 1, expected.end()));
  EXPECT_TRUE(samePath(main["cwd"].get<std::string>(), app.folder())) << main["cwd"];
  EXPECT_EQ(countEnv(main, "HOLLOWMERE_LAUNCHER_PID"), 1u);
  EXPECT_EQ(envOf(main, "HOLLOWMERE_INSTALL_ROOT_NAME"), "stable");
  EXPECT_TRUE(samePath(envOf(main, "ICU_DATA").value_or(""), app.folder()));
  EXPECT_EQ(envOf(main, "HM_INHERITED_MARKER"), "kept");
  EXPECT_FALSE(envOf(main, "MARSHFINCH_HOLLOWMERE_DIST"));
  EXPECT_TRUE(main["stdin"] && main["stdout"] && main["stderr"]);
  // The child's output arrives in the launcher's own pipes, so the standard handles were really
  // passed on and not just present.
  EXPECT_THAT(result.out, HasSubstr("standin stdout MAIN"));
  EXPECT_THAT(result.err, HasSubstr("standin stderr MAIN"));

  // The lines on standard error, in order, with the exact event texts.
  const auto lines = linesOf(result.err);
  const std::string folderLine = "Current directory: ";
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Launcher starting on windows...");
  // Tests the prefix alone, since the folder after it is compared as a path.
  EXPECT_EQ(lines[1].rfind(folderLine, 0), 0u);
  EXPECT_TRUE(samePath(lines[1].substr(folderLine.size()), app.folder()));
  EXPECT_EQ(countLines(lines, "Spawning: "), 1u);
  // The groups are the launcher's process id, the child's process id, the creation time and the
  // time of observation. The exit pattern numbers them the same way, so they can be compared one
  // to one.
  const std::regex spawn(
      R"re(\[hollowmere:process\] \{"event":"spawn","launcherPid":(\d+),"pid":(\d+),"createdFiletime":"(\d+)","observedFiletime":"(\d+)"\})re");
  const std::regex exit(
      R"re(\[hollowmere:process\] \{"event":"exit","launcherPid":(\d+),"pid":(\d+),"createdFiletime":"(\d+)","observedFiletime":"(\d+)","code":3221225477\})re");
  std::smatch spawnMatch, exitMatch;
  std::size_t spawnAt = 0, exitAt = 0, spawnedAt = 0, exitedAt = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (std::regex_match(lines[i], spawnMatch, spawn)) spawnAt = i;
    if (std::regex_match(lines[i], exitMatch, exit)) exitAt = i;
    if (lines[i].rfind("Child process spawned with PID ", 0) == 0) spawnedAt = i;
    if (lines[i] == "Child process exited with code: 3221225477") exitedAt = i;
  }
  ASSERT_TRUE(spawnAt && exitAt && spawnedAt && exitedAt) << result.err;
  // Expected order: the plain spawn line, the spawn event, the exit event, the plain exit line.
  EXPECT_LT(spawnedAt, spawnAt);
  EXPECT_LT(spawnAt, exitAt);
  EXPECT_LT(exitAt, exitedAt);
  EXPECT_EQ(countLines(lines, "Child process exited with code: "), 1u);
  // Later lines in the loop that did not match cleared the earlier results, so both lines are
  // matched again. The results point into lines, which has to outlive them.
  std::regex_match(lines[spawnAt], spawnMatch, spawn);
  std::regex_match(lines[exitAt], exitMatch, exit);
  EXPECT_EQ(lines[spawnedAt], "Child process spawned with PID " + spawnMatch[2].str());
  // The id given to the child in its environment is the one the launcher reports about itself.
  EXPECT_EQ(envOf(main, "HOLLOWMERE_LAUNCHER_PID"), spawnMatch[1].str());
  EXPECT_EQ(spawnMatch[1], exitMatch[1]);
  EXPECT_EQ(spawnMatch[2], exitMatch[2]);
  // The creation time must be the same in both events, so that together with the process id it
  // names one process. The observation times are left uncompared.
  EXPECT_EQ(spawnMatch[3], exitMatch[3]);
  EXPECT_NE(spawnMatch[3], "0");
}

TEST(LauncherProgram, SplitsItsOwnRawCommandLine) {
  LaidOutLauncher app;
  hm::test::RunOptions options;
  // This test does not go through run(), so it must set the record path and remove the console
  // variable itself.
  options.environment[L"HM_STANDIN_RECORD"] = (app.root() / "raw.jsonl").wstring();
  options.environment[L"HOLLOWMERE_CONSOLE"] = std::nullopt;
  // Passed on as one raw line, so the launcher's own splitting is what gets tested. The four
  // backslashes after x precede a space and stay four; the three before the quote near the end
  // become one backslash and a literal quote.
  const std::wstring line = L"\"" + app.launcher().wstring() + LR"(" plain a\"b "c d" x\\\\ "e""f" \\\"g)";
  auto result = hm::test::runCommandLine(app.launcher(), line, options);
  EXPECT_EQ(result.exitCode, 0u) << result.err;
  // Parsing the whole file as one document also requires that exactly one record was written, as a
  // second one would make the parse throw.
  const json main = json::parse(hm::test::readFileBytes(app.root() / "raw.jsonl"));
  auto args = argsOf(main);
  EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end()),
            (std::vector<std::string>{"plain", "a\"b", "c d", R"(x\\\\)", "e\"f", R"(\"g)"}));
}

TEST(LauncherProgram, ExitCodeZeroAndOneComeThrough) {
  LaidOutLauncher app;
  // 256 would come back as 0 if the code were cut to eight bits.
  for (const wchar_t* code : {L"0", L"1", L"255", L"256"}) {
    hm::test::RunOptions options;
    options.environment[L"HM_STANDIN_EXIT"] = code;
    auto result = app.run({}, options);
    EXPECT_EQ(result.exitCode, std::wcstoul(code, nullptr, 10)) << result.err;
    // A non-zero code from the child is handed through and is not reported as a launcher error.
    EXPECT_THAT(result.err, Not(HasSubstr("error: ")));
  }
}

TEST(LauncherProgram, BuildMetadataChoosesTheProgram) {
  struct Case {
    std::optional<std::string> buildJson;
    const char* program;
    // True where the launcher puts the path of main.js before the caller's arguments, which makes
    // three arguments in place of two.
    bool script;
  };
  const Case cases[] = {
      {std::nullopt, "bun.exe", true},
      {R"({"mainProcess":"BUN"})", "bun.exe", true},
      {R"({"mainProcess":"marshfinch"})", "marshfinch.exe", true},
      {R"({"mainProcess":"odin"})", "main.exe", false},
  };
  for (const auto& c : cases) {
    Layout layout;
    layout.buildJson = c.buildJson;
    LaidOutLauncher app(layout);
    auto result = app.run({L"x"});
    EXPECT_EQ(result.exitCode, 0u) << result.err;
    auto records = app.records();
    ASSERT_EQ(records.size(), 1u) << c.program;
    EXPECT_EQ(stemOf(records[0]), c.program);
    auto args = argsOf(records[0]);
    ASSERT_EQ(args.size(), c.script ? 3u : 2u) << c.program;
    if (c.script) {
      EXPECT_TRUE(samePath(args[1], app.folder() + "\\..\\Resources\\main.js")) << args[1];
    }
    EXPECT_EQ(args.back(), "x");
    const bool marshfinch = std::string(c.program) == "marshfinch.exe";
    // The Marshfinch variables must be present for that program and absent for the others.
    EXPECT_EQ(envOf(records[0], "MARSHFINCH_HOLLOWMERE_NAME").has_value(), marshfinch);
    if (marshfinch) {
      EXPECT_EQ(envOf(records[0], "MARSHFINCH_HOLLOWMERE_IDENTIFIER"), "LauncherTestApp");
      EXPECT_EQ(envOf(records[0], "MARSHFINCH_HOLLOWMERE_CHANNEL"), "stable");
      EXPECT_TRUE(samePath(envOf(records[0], "MARSHFINCH_HOLLOWMERE_DIST").value_or(""), app.folder()));
    }
  }
}

TEST(LauncherProgram, OnlyTheStandardHandlesReachTheMainProcess) {
  LaidOutLauncher app;
  const fs::path probeFile = app.root() / "probe.txt";
  hm::test::writeFileBytes(probeFile, "probe");
  // The last member makes the handle inheritable, so a child started with general inheritance
  // would receive it.
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE probe = CreateFileW(probeFile.c_str(), GENERIC_READ, FILE_SHARE_READ, &inheritable, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(probe, INVALID_HANDLE_VALUE);
  hm::test::RunOptions options;
  options.environment[L"HM_STANDIN_PROBE_HANDLE"] = std::to_wstring(reinterpret_cast<std::uintptr_t>(probe));
  options.environment[L"HM_STANDIN_RECORD"] = (app.root() / "direct.jsonl").wstring();

  // The probe works: a plain inheriting start passes the handle on.
  hm::test::runProgram(app.bin() / "main.exe", {}, options);
  const json direct = json::parse(hm::test::readFileBytes(app.root() / "direct.jsonl"));
  EXPECT_THAT(direct["probe"].get<std::string>(), HasSubstr("probe.txt"));

  // Once erased, run() fills in the shared record path again, and records() below can find the
  // result.
  options.environment.erase(L"HM_STANDIN_RECORD");
  // The launcher gets the handle in the same way as the direct start above, so its absence in the
  // child shows that the launcher limited what it passed on.
  auto result = app.run({}, options);
  // Closed after the run, because the handle must be open while the launcher starts.
  CloseHandle(probe);
  EXPECT_EQ(result.exitCode, 0u) << result.err;
  auto records = app.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_THAT(records[0]["probe"].get<std::string>(), Not(HasSubstr("probe.txt")));
  // The restriction must still let the standard handles through.
  EXPECT_TRUE(records[0]["stdout"].get<bool>());
}

TEST(LauncherProgram, MissingMainProgramFailsToSpawnWithoutEvents) {
  LaidOutLauncher app;
  fs::remove(app.bin() / "main.exe");
  auto result = app.run({});
  EXPECT_EQ(result.exitCode, 1u);
  EXPECT_THAT(result.err, HasSubstr("Failed to create process\n"));
  EXPECT_THAT(result.err, HasSubstr("error: SpawnFailed\n"));
  // No process came into being, so there must be neither a spawn nor an exit event.
  EXPECT_THAT(result.err, Not(HasSubstr("[hollowmere:process]")));
}

TEST(LauncherProgram, ConsoleLines) {
  {
    Layout layout;
    layout.channel = "dev";
    layout.rootName = "dev";
    LaidOutLauncher app(layout);
    auto result = app.run({});
    EXPECT_THAT(result.err, HasSubstr("Dev build detected - console output enabled\n"));
    EXPECT_THAT(result.err, Not(HasSubstr("Console mode forced")));
  }
  {
    Layout layout;
    // A development build that is also forced: just the forced message appears, so it takes the
    // place of the other one.
    layout.channel = "dev";
    LaidOutLauncher app(layout);
    auto result = app.run({}, {.environment = {{L"HOLLOWMERE_CONSOLE", L"1"}}});
    EXPECT_THAT(result.err, HasSubstr("Console mode forced via HOLLOWMERE_CONSOLE=1\n"));
    EXPECT_THAT(result.err, Not(HasSubstr("Dev build detected")));
  }
  {
    LaidOutLauncher app;
    // Values other than exactly 1 do not force the console, and this layout is stable, so neither
    // message is written.
    auto result = app.run({}, {.environment = {{L"HOLLOWMERE_CONSOLE", L"true"}}});
    EXPECT_THAT(result.err, Not(HasSubstr("Console mode forced")));
    EXPECT_THAT(result.err, Not(HasSubstr("Dev build detected")));
  }
}

// --- install records ---

TEST(LauncherBootstrap, RunsTheBundleManagerFirstWhenARecordIsMissing) {
  // The states of the two install records. NoManifest has the manager alone and NoManager the
  // manifest alone. ManagerIsFolder has both names, but uninstall.exe is a directory.
  enum class Records { Both, None, NoManifest, NoManager, ManagerIsFolder };
  struct Case {
    Records records;
    bool bootstraps;
  };
  const Case cases[] = {{Records::Both, false},
                        {Records::None, true},
                        {Records::NoManifest, true},
                        {Records::NoManager, true},
                        {Records::ManagerIsFolder, true}};
  for (const auto& c : cases) {
    Layout layout;
    // Only the complete case lets the layout create the records; the partial ones are put together
    // below.
    layout.installRecords = c.records == Records::Both;
    LaidOutLauncher app(layout);
    const fs::path standin = hm::test::binDir() / "launcher-standin.exe";
    if (c.records == Records::NoManifest) fs::copy_file(standin, app.root() / "uninstall.exe");
    if (c.records == Records::NoManager) hm::test::writeFileBytes(app.root() / ".hollowmere-uninstall.json", "{}");
    if (c.records == Records::ManagerIsFolder) {
      // A directory of that name must not pass for the installed manager, so the bootstrap still
      // runs.
      fs::create_directory(app.root() / "uninstall.exe");
      hm::test::writeFileBytes(app.root() / ".hollowmere-uninstall.json", "{}");
    }
    auto result = app.run({L"arg"});
    EXPECT_EQ(result.exitCode, 0u) << result.err;
    auto records = app.records();
    // Two records mean that the manager ran before the main program; with both records in place
    // there is just the main one.
    ASSERT_EQ(records.size(), c.bootstraps ? 2u : 1u) << static_cast<int>(c.records);
    EXPECT_EQ(stemOf(records.back()), "main.exe");
    EXPECT_THAT(result.err, Not(HasSubstr("Warning")));
    if (!c.bootstraps) continue;
    const json& manager = records[0];
    EXPECT_EQ(stemOf(manager), "uninstall");
    auto args = argsOf(manager);
    // The program itself, the bootstrap switch, the install root and the quiet switch.
    ASSERT_EQ(args.size(), 4u);
    EXPECT_TRUE(samePath(args[0], app.folder() + "\\..\\Resources\\uninstall")) << args[0];
    EXPECT_EQ(args[1], "--bootstrap-install");
    EXPECT_TRUE(samePath(args[2], narrow(app.root().wstring()))) << args[2];
    EXPECT_EQ(args[3], "--quiet");
    EXPECT_TRUE(samePath(manager["cwd"].get<std::string>(), app.folder()));
    // The manager sees the environment prepared for the main process.
    EXPECT_EQ(envOf(manager, "HOLLOWMERE_LAUNCHER_PID"), envOf(records[1], "HOLLOWMERE_LAUNCHER_PID"));
    EXPECT_EQ(envOf(manager, "HOLLOWMERE_INSTALL_ROOT_NAME"), "stable");
    EXPECT_TRUE(envOf(manager, "ICU_DATA").has_value());
    EXPECT_THAT(result.out, HasSubstr("standin stdout UNINSTALL"));
  }
}

// The bootstrap is an extra step: if it fails, the launcher writes a warning and starts the main
// program all the same.
TEST(LauncherBootstrap, AFailingManagerOnlyWarns) {
  Layout layout;
  layout.installRecords = false;
  LaidOutLauncher app(layout);
  hm::test::RunOptions options;
  options.environment[L"HM_STANDIN_EXIT_UNINSTALL"] = L"1";
  options.environment[L"HM_STANDIN_EXIT_MAIN"] = L"7";
  auto result = app.run({}, options);
  EXPECT_EQ(result.exitCode, 7u);
  EXPECT_THAT(result.err, HasSubstr("Warning: could not bootstrap v2 install records: error.BootstrapInstallFailed\n"));
  auto records = app.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(stemOf(records[1]), "main.exe");

  // With the bundled manager gone the warning names a different cause. This run sets no exit code,
  // so main ends with 0.
  fs::remove(app.resources() / "uninstall");
  auto second = app.run({});
  EXPECT_EQ(second.exitCode, 0u);
  EXPECT_THAT(second.err, HasSubstr("Warning: could not bootstrap v2 install records: error.FileNotFound\n"));
}

TEST(LauncherBootstrap, NeverForADevBuildOrOutsideAnInstallRoot) {
  struct Case {
    const char* channel;
    const char* rootName;
    // Forcing the console on a development build must not bring the bootstrap back.
    bool forceConsole;
  };
  // The install records are missing in these layouts, so the channel or the root name is what must
  // prevent the bootstrap.
  const Case cases[] = {{"dev", "dev", false}, {"dev", "dev", true}, {"nightly", "stable", false},
                        // Not laid out as <identifier>\<root>\app\bin: no install root.
                        {"stable", "per%cent", false}};
  for (const auto& c : cases) {
    Layout layout;
    layout.installRecords = false;
    layout.channel = c.channel;
    layout.rootName = c.rootName;
    LaidOutLauncher app(layout);
    hm::test::RunOptions options;
    if (c.forceConsole) options.environment[L"HOLLOWMERE_CONSOLE"] = L"1";
    auto result = app.run({}, options);
    EXPECT_EQ(result.exitCode, 0u) << result.err;
    EXPECT_THAT(result.err, Not(HasSubstr("standin stderr UNINSTALL"))) << c.channel;
    EXPECT_THAT(result.err, HasSubstr("standin stderr MAIN")) << c.channel;
    // Skipping the step is normal here and not a failure, so no warning may appear.
    EXPECT_THAT(result.err, Not(HasSubstr("Warning"))) << c.channel;
  }
}

// --- uninstall forwarding ---

std::wstring uniqueEventName() {
  // The counter separates calls within one process and the process id separates test programs
  // running side by side, so held managers do not share an event. A name looks like
  // Local\hm-launcher-test-1234-0-567890.
  static std::atomic<unsigned> counter{0};
  return L"Local\\hm-launcher-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::to_wstring(counter++) + L"-" + std::to_wstring(GetTickCount64());
}

TEST(LauncherUninstall, StartsTheInstalledManagerAndReturnsAtOnce) {
  using Args = std::vector<std::wstring>;
  // The three accepted forms: --delete-data is valid only after --quiet.
  for (const Args& form : {Args{L"--uninstall"}, Args{L"--uninstall", L"--quiet"},
                           Args{L"--uninstall", L"--quiet", L"--delete-data"}}) {
    LaidOutLauncher app;
    // Windowed, so that no console of its own keeps the launcher's output pipes open while
    // it is held.
    fs::copy_file(hm::test::binDir() / "launcher-windowed-standin.exe", app.root() / "uninstall.exe",
                  fs::copy_options::overwrite_existing);
    const std::wstring eventName = uniqueEventName();
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, eventName.c_str());
    ASSERT_NE(release, nullptr);
    hm::test::RunOptions options;
    // The manager holds until released: the launcher must not wait for it.
    options.environment[L"HM_STANDIN_HOLD_EVENT"] = eventName;
    // The manager's code must not show up in the launcher's result, which is 0 because the
    // launcher does not wait.
    options.environment[L"HM_STANDIN_EXIT_UNINSTALL"] = L"5";
    options.environment[L"HM_INHERITED_MARKER"] = L"kept";
    options.environment[L"HOLLOWMERE_LAUNCHER_PID"] = L"inherited";
    auto result = app.run(form, options);
    EXPECT_EQ(result.exitCode, 0u) << result.err;
    EXPECT_FALSE(result.timedOut);
    // The launcher may return before the manager has recorded itself, so the record is polled for.
    auto records = app.waitForRecords(1);
    // The launcher has returned while the manager is still held.
    HANDLE held = records.empty() ? nullptr
                                  : OpenProcess(SYNCHRONIZE, FALSE, records[0]["pid"].get<DWORD>());
    // A timeout of zero just asks for the state: WAIT_TIMEOUT means that the process has not ended
    // yet.
    const bool stillRunning = held && WaitForSingleObject(held, 0) == WAIT_TIMEOUT;
    // Released before the assertions, because a failed ASSERT leaves the test at once and the
    // manager would stay held.
    SetEvent(release);
    CloseHandle(release);
    if (held) CloseHandle(held);
    EXPECT_TRUE(stillRunning);
    ASSERT_EQ(records.size(), 1u);
    const json& manager = records[0];
    EXPECT_TRUE(samePath(manager["program"].get<std::string>(), narrow((app.root() / "uninstall.exe").wstring())));
    auto args = argsOf(manager);
    EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end()),
              [&] {
                std::vector<std::string> v;
                for (const auto& a : form) v.push_back(narrow(a));
                return v;
              }());
    // The manager works in the install root, unlike the main program, which works in the launcher
    // folder.
    EXPECT_TRUE(samePath(manager["cwd"].get<std::string>(), narrow(app.root().wstring())));
    // The start-up environment goes on unchanged.
    EXPECT_EQ(envOf(manager, "HM_INHERITED_MARKER"), "kept");
    // The inherited value survives, so the preparation done for the main program is not applied on
    // this path.
    EXPECT_EQ(envOf(manager, "HOLLOWMERE_LAUNCHER_PID"), "inherited");
    EXPECT_FALSE(envOf(manager, "ICU_DATA"));
    EXPECT_THAT(result.err, Not(HasSubstr("Spawning")));
  }
}

TEST(LauncherUninstall, RefusesOtherFormsAndStartsNothing) {
  using Args = std::vector<std::wstring>;
  struct Case {
    Args args;
    const char* error;
    Layout layout;
  };
  // A root name that the path rules refuse, which gives the location error.
  Layout misplaced;
  misplaced.rootName = "per%cent";
  // An unknown channel. The folder is well placed, so the identity is what fails.
  Layout otherIdentity;
  otherIdentity.channel = "nightly";
  // Refused are --delete-data without --quiet, anything after the full form, a different case and
  // an empty argument. The last two rows use a valid form, so their errors come from the layout.
  const Case cases[] = {
      {{L"--uninstall", L"--delete-data"}, "InvalidArguments", {}},
      {{L"--uninstall", L"--quiet", L"--delete-data", L"--force"}, "InvalidArguments", {}},
      {{L"--uninstall", L"--Quiet"}, "InvalidArguments", {}},
      {{L"--uninstall", L""}, "InvalidArguments", {}},
      {{L"--uninstall", L"--quiet"}, "InvalidInstallLocation", misplaced},
      {{L"--uninstall", L"--quiet"}, "InvalidInstallIdentity", otherIdentity},
  };
  for (const auto& c : cases) {
    LaidOutLauncher app(c.layout);
    auto result = app.run(c.args);
    EXPECT_EQ(result.exitCode, 1u) << c.error;
    EXPECT_THAT(result.err, HasSubstr(std::string("error: ") + c.error + "\n"));
    // A refused request must not fall back to starting the main program.
    EXPECT_TRUE(app.records().empty()) << c.error;
  }
  {
    LaidOutLauncher app;
    fs::remove(app.root() / "uninstall.exe");
    auto result = app.run({L"--uninstall"});
    EXPECT_EQ(result.exitCode, 1u);
    EXPECT_THAT(result.err, HasSubstr("error: FileNotFound\n"));
    // The bundle still has its own manager in Resources, but it must not stand in for the
    // installed one.
    EXPECT_TRUE(app.records().empty());
  }
}

// The switch must match exactly and in case; a different case or a longer word goes to the main
// program as an ordinary argument.
TEST(LauncherUninstall, OtherSpellingsAreOrdinaryArguments) {
  LaidOutLauncher app;
  auto result = app.run({L"--Uninstall"});
  EXPECT_EQ(result.exitCode, 0u) << result.err;
  result = app.run({L"--uninstallx"});
  EXPECT_EQ(result.exitCode, 0u) << result.err;
  auto records = app.records();
  // Both runs wrote to the same record file, in the order in which they were made.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(argsOf(records[0]).back(), "--Uninstall");
  EXPECT_EQ(argsOf(records[1]).back(), "--uninstallx");
  EXPECT_EQ(stemOf(records[1]), "main.exe");
}

}  // namespace
