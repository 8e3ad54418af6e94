#pragma once
// Small helpers shared by the tests: paths of the built programs, unique scratch folders,
// running a program with an explicit command line and environment and capturing its
// output, and whole-file reads and writes.

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hm::test {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);

// The folder holding the test programs and the built executables (build/bin).
std::filesystem::path binDir();

// A new empty folder below the prefix's temporary folder, unique for this process.
std::filesystem::path makeScratchDir(std::string_view tag);

// Quotes one argument by the rules CommandLineToArgvW undoes.
std::wstring quoteArgument(std::wstring_view arg);

struct RunOptions {
  // Variables to set (or, with an empty optional, remove) on top of this process's own
  // environment.
  std::map<std::wstring, std::optional<std::wstring>> environment;
  std::optional<std::filesystem::path> workingDirectory;
  std::string standardInput;
  DWORD timeoutMs = 120000;
  // Asked every 50 ms while the program runs; once it answers true the program is killed
  // at once, as a user or the system ending it would, and the result says so.
  std::function<bool()> killWhen;
};

struct RunResult {
  DWORD exitCode = 0;
  bool timedOut = false;
  bool killed = false;  // by `killWhen`
  std::string out;
  std::string err;
};

// Starts `program` with the literal command line `commandLine` (which should begin with
// the program's own quoted name) and waits for it, collecting both output streams.
RunResult runCommandLine(const std::filesystem::path& program, const std::wstring& commandLine,
                         const RunOptions& options = {});

// Starts `program` with `args` quoted by the Windows rules.
RunResult runProgram(const std::filesystem::path& program, const std::vector<std::wstring>& args,
                     const RunOptions& options = {});

std::string readFileBytes(const std::filesystem::path& path);
void writeFileBytes(const std::filesystem::path& path, std::string_view bytes);

}  // namespace hm::test
