#pragma once
// Running the external Windows tools (powershell.exe, reg.exe, schtasks.exe, cmd.exe,
// ping.exe) that change the shell and the registry. Every tool is started by its absolute
// path inside the Windows system folder, never through PATH, the current folder or an
// environment variable. Arguments are joined by the Windows command-line rules, so that
// CommandLineToArgvW gives each one back unchanged.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "extractor/foundation/error.h"
#include "extractor/foundation/folder_swap.h"

namespace hm {

// An argument vector: element 0 is the program's absolute path (UTF-8).
using CommandArguments = std::vector<std::string>;

// Why a command could not be run: the error the caller gets, the step that failed (one of
// the steps `runWindowsCommand` names; empty when none did) and, when a Windows call
// failed, its Win32 code. An error alone is a failure of no step, so that a stand-in
// runner may fail with a name only.
struct CommandFailure {
  CommandFailure(Error error, std::string_view step = {},
                 std::optional<std::uint32_t> win32 = std::nullopt) noexcept
      : error(error), step(step), win32(win32) {}
  Error error;
  std::string_view step;  // a static text
  std::optional<std::uint32_t> win32;
};

// The outcome of starting a command that is not waited for.
using DetachedStart = std::expected<void, CommandFailure>;

// The error alone, for a caller that passes on only its name.
inline Status withoutStep(const DetachedStart& started) {
  if (started) return {};
  return fail(started.error().error);
}

// "<system folder>\<tool>", the system folder as GetSystemDirectoryW reports it.
Result<std::string> system32ToolPath(std::string_view toolFileName);

// "<system folder>\WindowsPowerShell\v1.0\powershell.exe".
Result<std::string> powerShellPath();

// The seven elements every PowerShell run uses: the PowerShell path, "-NoProfile",
// "-NonInteractive", "-WindowStyle", "Hidden", "-Command", `script` (one element; its
// lines are separated by a single LF).
Result<CommandArguments> powerShellArguments(std::string_view script);

// A copy of `text` that can stand between two single quotes of a PowerShell script: each
// character PowerShell reads as a single quote (U+0027, U+2018, U+2019, U+201A, U+201B)
// is written twice, everything else is copied unchanged.
std::string quotePowerShellLiteral(std::string_view text);

// Joins an argument vector into one Windows command line (UTF-16) by the rules that
// CommandLineToArgvW undoes. Element 0 is quoted as a program name. Fails with
// `InvalidWtf8` for an argument that is not UTF-8/WTF-8, `InvalidArguments` for an empty
// vector or a program path holding a double quote or NUL, `NameTooLong` when the line
// exceeds the 32767 units Windows accepts.
Result<std::wstring> buildWindowsCommandLine(std::span<const std::string> arguments);

// The tail of one output stream of a command: at most kCommandCaptureKept last bytes, in
// order and unchanged, and the number of bytes the stream produced (held at the maximum
// rather than wrapping).
inline constexpr std::size_t kCommandCaptureKept = 4096;
struct CommandCapture {
  std::string kept;
  std::uint64_t total = 0;
  // Takes in one batch of new bytes.
  void append(std::string_view bytes);
};

// How a waited-for command ended: exited with `exitCode`, or its status could not be read
// (`exited` false, `exitCode` 0 recorded).
struct CommandTermination {
  bool exited = false;
  std::uint32_t exitCode = 0;
  bool succeeded() const noexcept { return exited && exitCode == 0; }
};

// The failure report of a command, at most 9216 bytes: the status line
// "[hollowmere windows command] operation=<op> executable=<exe> exitCode=<n>" (or
// "unknownStatus=<n>"), then the "stdout" and "stderr" sections.
std::string formatCommandFailureReport(std::string_view operation, std::string_view executable,
                                       const CommandTermination& termination,
                                       const CommandCapture& out, const CommandCapture& err);

// Runs one command for the named operation (a short label such as "create-shortcut"):
// no console window, standard input on the null device, both output pipes read
// concurrently and their tails kept. Exit code 0 is success and writes nothing. Any other
// ending writes the failure report to standard error and gives `WindowsCommandFailed`. An
// error of starting, reading or waiting writes the one-line
// "[hollowmere windows command] operation=<op> executable=<exe> error=<Name> step=<step>
// win32=<code>" (the code only when a Windows call failed) and is returned
// (`FileNotFound`, `AccessDenied`, `OutOfMemory`, `SpawnFailed`, `ReadFailed`,
// `ChildWaitFailed` ...). The steps: "command-line", "working-folder", "null-device",
// "pipe", "pipe-write-end", "attribute-list", "handle-list", "create", "read", "wait".
// A start refused for a moment only (short of system resources, quota or commitment, a
// sharing violation on the image, or a new process that Wine saw end during its start) is
// tried again a few times, `pause` waiting 200 ms between two tries; nothing is tried
// again once the program has started. The child has always ended
// when the call returns.
Status runWindowsCommand(const RetryPause& pause, std::string_view operation,
                         std::span<const std::string> arguments);

// In the functions below, an `operation` label makes an error of starting or waiting
// write the same error line as `runWindowsCommand`; without one they write nothing. A
// start refused for a moment is tried again as there, through `pause`.

// Runs a command with all three standard streams on the null device and no console
// window, waits for it and tells whether it exited with code 0. Only a start or wait
// error fails; an exit code is never reported.
Result<bool> runCommandQuietly(const RetryPause& pause, std::span<const std::string> arguments,
                               std::string_view operation = {});

// As `runCommandQuietly`, but gives the whole termination (for the callers that only ask
// whether a task exists, or that ignore how a command ended).
Result<CommandTermination> runCommandDiscardingOutput(const RetryPause& pause,
                                                      std::span<const std::string> arguments,
                                                      std::string_view operation = {});

// A command's collected output, for commands whose answer is their standard output.
struct CollectedCommandOutput {
  CommandTermination termination;
  std::string out;
  std::string err;
};

// Runs a command without a console window, standard input on the null device, and
// collects each output stream in full up to `limitPerStream` bytes; more on either stream
// terminates the command and fails with `StreamTooLong`.
Result<CollectedCommandOutput> runCommandCollectingOutput(const RetryPause& pause,
                                                          std::span<const std::string> arguments,
                                                          std::size_t limitPerStream,
                                                          std::string_view operation = {});

// Starts a command that is not waited for: all standard streams on the null device, no
// console window, environment inherited, working folder `workingDirectory` (the
// extractor's own when absent). Only a start error fails; it comes back with its step and
// Win32 code, which the error line of an `operation` also names.
DetachedStart startDetachedCommand(const RetryPause& pause, std::span<const std::string> arguments,
                            const std::optional<std::string>& workingDirectory = std::nullopt,
                            std::string_view operation = {});

}  // namespace hm
