#include "extractor/integration/shell/tool_runner.h"

#include <windows.h>

#include <atomic>
#include <functional>
#include <limits>
#include <new>

#include "common/child_process_win.h"
#include "extractor/foundation/diagnostics.h"
#include "extractor/foundation/path_rules.h"
#include "extractor/foundation/system_error_names.h"
#include "extractor/foundation/unique_handle_win.h"
#include "extractor/foundation/wide_text.h"

namespace hm {
namespace {

constexpr std::size_t kReportLimit = 9216;
constexpr DWORD kReadBufferBytes = 4096;
constexpr std::size_t kMaxCommandLineUnits = 32766;  // without the terminating NUL

// A sharing violation met while starting or reading a tool is a refusal, not a busy file.
Error toolError(DWORD code, Error fallback) {
  return errorFromWin32(code, {.sharingViolation = Error::AccessDenied, .fallback = fallback});
}

Result<std::string> systemFolder() {
  wchar_t small[MAX_PATH + 1];
  UINT n = GetSystemDirectoryW(small, MAX_PATH + 1);
  if (n == 0) return fail(Error::Unexpected);
  if (n <= MAX_PATH) return fromWide(std::wstring_view(small, n));
  std::wstring big(n, L'\0');
  UINT m = GetSystemDirectoryW(big.data(), n);
  if (m == 0 || m >= n) return fail(Error::Unexpected);
  big.resize(m);
  return fromWide(big);
}

void appendQuotedArgument(std::wstring& out, std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    out.append(arg);
    return;
  }
  out.push_back(L'"');
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    out.push_back(c);
    backslashes = 0;
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
}

void appendLimited(std::string& report, std::string_view text) {
  if (report.size() >= kReportLimit) return;
  report.append(text.substr(0, kReportLimit - report.size()));
}

void writeCommandOutputSection(std::string& report, const CommandCapture& capture,
                               std::string_view label) {
  std::string header(label);
  header += ": ";
  header += std::to_string(capture.total);
  header += " bytes";
  if (capture.kept.size() < capture.total) {
    header += " (truncated; last ";
    header += std::to_string(capture.kept.size());
    header += " bytes retained)";
  }
  header += '\n';
  appendLimited(report, header);
  appendLimited(report, capture.kept);
  appendLimited(report, "\n");
}

template <class T>
using ToolResult = std::expected<T, CommandFailure>;

std::unexpected<CommandFailure> failAt(std::string_view step, Error error) {
  return std::unexpected(CommandFailure(error, step));
}

std::unexpected<CommandFailure> failAt(std::string_view step, DWORD code, Error fallback) {
  return std::unexpected(CommandFailure(toolError(code, fallback), step, code));
}

void writeCommandErrorLine(std::string_view operation, std::string_view executable,
                           const CommandFailure& failure) noexcept {
  try {
    std::string line = "[hollowmere windows command] operation=";
    line += operation;
    line += " executable=";
    line += executable;
    line += " error=";
    line += errorName(failure.error);
    if (!failure.step.empty()) {
      line += " step=";
      line += failure.step;
    }
    if (failure.win32) {
      line += " win32=";
      line += std::to_string(*failure.win32);
    }
    writeDiagnosticLine(line);
  } catch (...) {
  }
}

// The null device, inheritable, for streams a child must not use.
ToolResult<UniqueHandle> openNullDevice() {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE h = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         &sa, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return failAt("null-device", GetLastError(), Error::SpawnFailed);
  return UniqueHandle(h);
}

// One pipe whose read end is read with overlapped I/O and whose write end the child
// inherits. Anonymous pipes cannot be read asynchronously, so a uniquely named,
// single-instance, local-only pipe is used.
struct OverlappedPipe {
  UniqueHandle read;
  UniqueHandle write;
};

ToolResult<OverlappedPipe> createOverlappedPipe() {
  static std::atomic<unsigned> counter{0};
  DWORD lastCollision = 0;
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::wstring name = L"\\\\.\\pipe\\hollowmere-command-" +
                        std::to_wstring(GetCurrentProcessId()) + L"-" +
                        std::to_wstring(counter.fetch_add(1)) + L"-" +
                        std::to_wstring(GetTickCount64());
    HANDLE readEnd = CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
        kReadBufferBytes, 0, nullptr);
    if (readEnd == INVALID_HANDLE_VALUE) {
      DWORD code = GetLastError();
      if (code == ERROR_ACCESS_DENIED || code == ERROR_PIPE_BUSY) {  // name taken
        lastCollision = code;
        continue;
      }
      return failAt("pipe", code, Error::SpawnFailed);
    }
    OverlappedPipe pipe;
    pipe.read.reset(readEnd);
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE writeEnd = CreateFileW(name.c_str(), GENERIC_WRITE, 0, &sa, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    if (writeEnd == INVALID_HANDLE_VALUE) return failAt("pipe-write-end", GetLastError(), Error::SpawnFailed);
    pipe.write.reset(writeEnd);
    return pipe;
  }
  return std::unexpected(CommandFailure(Error::SpawnFailed, "pipe", lastCollision));
}

struct ChildStreams {
  HANDLE input = nullptr;
  HANDLE output = nullptr;
  HANDLE error = nullptr;
};

Error startFailureFallback(common::ChildStartStep step) {
  switch (step) {
    case common::ChildStartStep::attributeList:
      return Error::ProcessAttributesUnavailable;
    case common::ChildStartStep::handleList:
      return Error::ProcessHandleListUnavailable;
    case common::ChildStartStep::create:
      break;
  }
  return Error::SpawnFailed;
}

// Codes with which a start is refused for a moment only: the system is short of
// resources or quota, or a scanner holds the program's image open; and
// ERROR_INTERNAL_ERROR, which Wine gives when the new process ended before its start was
// complete (seen on a loaded machine). A failed CreateProcessW has run nothing of the
// tool, so trying again cannot run it twice.
bool isTransientStartFailure(const common::ChildStartFailure& failure) {
  if (failure.step != common::ChildStartStep::create) return false;
  switch (failure.code) {
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_NOT_ENOUGH_QUOTA:
    case ERROR_COMMITMENT_LIMIT:
    case ERROR_SHARING_VIOLATION:
    case ERROR_INTERNAL_ERROR:
      return true;
    default:
      return false;
  }
}

constexpr int kStartAttempts = 5;
constexpr std::uint32_t kStartRetryPauseMs = 200;

// Starts the program named by arguments[0] (never searched for) with exactly the three
// given handles inherited and no console window; a start refused for a moment is tried
// again after `pause`.
ToolResult<common::StartedChild> startChild(const RetryPause& pause, std::span<const std::string> arguments,
                                           const ChildStreams& streams,
                                           const std::optional<std::string>& workingDirectory) {
  auto commandLine = buildWindowsCommandLine(arguments);
  if (!commandLine) return failAt("command-line", commandLine.error());
  auto application = toWide(arguments[0]);
  if (!application) return failAt("command-line", application.error());
  std::wstring directory;
  if (workingDirectory) {
    auto wide = toWide(*workingDirectory);
    if (!wide) return failAt("working-folder", wide.error());
    directory = std::move(*wide);
  }

  const HANDLE inherited[3] = {streams.input, streams.output, streams.error};
  common::ChildStart start;
  start.application = application->c_str();
  start.creationFlags = CREATE_NO_WINDOW;
  start.directory = workingDirectory ? directory.c_str() : nullptr;
  start.input = streams.input;
  start.output = streams.output;
  start.error = streams.error;
  start.inherit = inherited;
  for (int attempt = 1;; ++attempt) {
    std::wstring line = *commandLine;  // CreateProcessW may write into it
    start.commandLine = line.data();
    auto started = common::startChildProcess(start);
    if (started) return std::move(*started);
    const common::ChildStartFailure failure = started.error();
    if (attempt < kStartAttempts && isTransientStartFailure(failure)) {
      pause(kStartRetryPauseMs);
      continue;
    }
    return failAt(common::childStartStepName(failure.step), failure.code, startFailureFallback(failure.step));
  }
}

ToolResult<CommandTermination> waitForChild(HANDLE process) {
  if (WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0) {
    const DWORD code = GetLastError();
    if (WaitForSingleObject(process, 0) == WAIT_TIMEOUT) {
      TerminateProcess(process, 1);
      WaitForSingleObject(process, INFINITE);
    }
    return failAt("wait", code, Error::ChildWaitFailed);
  }
  CommandTermination termination;
  DWORD code = 0;
  if (GetExitCodeProcess(process, &code)) {
    termination.exited = true;
    termination.exitCode = code;
  }
  return termination;
}

// Called with each batch of new bytes of stream 0 (stdout) or 1 (stderr); an error
// stops the run.
using StreamSink = std::function<Status(int stream, std::string_view bytes)>;

// One output stream of the child, read with overlapped I/O.
struct PipeReader {
  HANDLE pipe = nullptr;
  UniqueHandle event;
  OVERLAPPED overlapped{};
  char buffer[kReadBufferBytes];
  bool pending = false;
  bool done = false;
};
using PipeReaders = PipeReader[2];

// Issues a read unless one is outstanding or the stream has ended; the end of the pipe
// marks it done.
ToolResult<void> issueRead(PipeReader& r) {
  if (r.done || r.pending) return {};
  r.overlapped = OVERLAPPED{};
  r.overlapped.hEvent = r.event.get();
  ResetEvent(r.event.get());
  if (ReadFile(r.pipe, r.buffer, kReadBufferBytes, nullptr, &r.overlapped)) {
    r.pending = true;  // completed at once; collected like any other completion
    return {};
  }
  DWORD code = GetLastError();
  if (code == ERROR_IO_PENDING) {
    r.pending = true;
  } else if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) {
    r.done = true;
  } else {
    return failAt("read", code, Error::ReadFailed);
  }
  return {};
}

// Waits for an outstanding read to complete, then hands every read that has completed by
// now to the sink: one batch.
ToolResult<void> collectCompletedReads(PipeReaders& readers, const StreamSink& sink) {
  HANDLE waitOn[2];
  int waitIndex[2];
  DWORD count = 0;
  for (int i = 0; i < 2; ++i) {
    if (readers[i].pending) {
      waitOn[count] = readers[i].event.get();
      waitIndex[count] = i;
      ++count;
    }
  }
  DWORD waited = WaitForMultipleObjects(count, waitOn, FALSE, INFINITE);
  if (waited >= WAIT_OBJECT_0 + count) return failAt("read", GetLastError(), Error::ReadFailed);
  for (DWORD k = 0; k < count; ++k) {
    PipeReader& r = readers[waitIndex[k]];
    DWORD got = 0;
    if (GetOverlappedResult(r.pipe, &r.overlapped, &got, FALSE)) {
      r.pending = false;
      if (got > 0) {
        Status taken = sink(waitIndex[k], std::string_view(r.buffer, got));
        if (!taken) return failAt("read", taken.error());
      }
      continue;
    }
    DWORD code = GetLastError();
    if (code == ERROR_IO_INCOMPLETE) continue;
    r.pending = false;
    if (code != ERROR_BROKEN_PIPE && code != ERROR_HANDLE_EOF) return failAt("read", code, Error::ReadFailed);
    r.done = true;
  }
  return {};
}

// Reads both streams concurrently to their ends.
ToolResult<void> readToEnds(PipeReaders& readers, const StreamSink& sink) {
  for (PipeReader& r : readers) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) return failAt("read", GetLastError(), Error::SystemResources);
    r.event.reset(event);
  }
  for (;;) {
    for (PipeReader& r : readers) {
      auto issued = issueRead(r);
      if (!issued) return issued;
    }
    if (readers[0].done && readers[1].done) return {};
    auto collected = collectCompletedReads(readers, sink);
    if (!collected) return collected;
  }
}

void cancelOutstandingReads(PipeReaders& readers) {
  for (PipeReader& r : readers) {
    if (!r.pending) continue;
    CancelIoEx(r.pipe, &r.overlapped);
    DWORD ignored = 0;
    GetOverlappedResult(r.pipe, &r.overlapped, &ignored, TRUE);
    r.pending = false;
  }
}

// Starts the command with both output streams on overlapped pipes, reads them
// concurrently to their ends, then waits. On a reading failure the child is terminated
// and waited for.
ToolResult<CommandTermination> runWithPipes(const RetryPause& pause, std::span<const std::string> arguments,
                                            const StreamSink& sink) {
  if (arguments.empty()) return failAt("command-line", Error::InvalidArguments);
  auto nul = openNullDevice();
  if (!nul) return std::unexpected(nul.error());
  auto outPipe = createOverlappedPipe();
  if (!outPipe) return std::unexpected(outPipe.error());
  auto errPipe = createOverlappedPipe();
  if (!errPipe) return std::unexpected(errPipe.error());

  auto started = startChild(pause, arguments, {nul->get(), outPipe->write.get(), errPipe->write.get()},
                            std::nullopt);
  // The child holds its own copies; ours must go so that the reads can reach the end.
  outPipe->write.reset();
  errPipe->write.reset();
  nul->reset();
  if (!started) return std::unexpected(started.error());
  const HANDLE process = started->process.get();

  PipeReaders readers;
  readers[0].pipe = outPipe->read.get();
  readers[1].pipe = errPipe->read.get();
  auto read = readToEnds(readers, sink);
  if (!read) cancelOutstandingReads(readers);
  outPipe->read.reset();
  errPipe->read.reset();
  if (!read) {
    TerminateProcess(process, 1);
    WaitForSingleObject(process, INFINITE);
    return std::unexpected(read.error());
  }
  return waitForChild(process);
}

// Runs a command with all three standard streams on the null device.
ToolResult<CommandTermination> runDiscarding(const RetryPause& pause, std::span<const std::string> arguments) {
  if (arguments.empty()) return failAt("command-line", Error::InvalidArguments);
  auto nul = openNullDevice();
  if (!nul) return std::unexpected(nul.error());
  auto started = startChild(pause, arguments, {nul->get(), nul->get(), nul->get()}, std::nullopt);
  nul->reset();
  if (!started) return std::unexpected(started.error());
  return waitForChild(started->process.get());
}

std::string_view executableOf(std::span<const std::string> arguments) {
  return arguments.empty() ? std::string_view() : lastPathComponent(arguments[0]);
}

// A failed run as its caller gets it; the error line is written when the run has an
// operation label.
std::unexpected<CommandFailure> reportRunFailure(std::string_view operation,
                                                 std::span<const std::string> arguments,
                                                 const CommandFailure& failure) {
  if (!operation.empty()) writeCommandErrorLine(operation, executableOf(arguments), failure);
  return std::unexpected(failure);
}

// The same, for the callers that get only the error.
std::unexpected<Error> reportFailure(std::string_view operation, std::span<const std::string> arguments,
                                     const CommandFailure& failure) {
  (void)reportRunFailure(operation, arguments, failure);
  return fail(failure.error);
}

}  // namespace

Result<std::string> system32ToolPath(std::string_view toolFileName) {
  try {
    HM_TRY_ASSIGN(auto folder, systemFolder());
    std::string path = std::move(folder);
    path += '\\';
    path += toolFileName;
    return path;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Result<std::string> powerShellPath() {
  return system32ToolPath("WindowsPowerShell\\v1.0\\powershell.exe");
}

Result<CommandArguments> powerShellArguments(std::string_view script) {
  try {
    HM_TRY_ASSIGN(auto program, powerShellPath());
    return CommandArguments{std::move(program), "-NoProfile", "-NonInteractive", "-WindowStyle",
                            "Hidden", "-Command", std::string(script)};
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

std::string quotePowerShellLiteral(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\'') {
      out += "''";
      continue;
    }
    // U+2018..U+201B are E2 80 98..9B in UTF-8.
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() &&
        static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
        static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
      std::string_view quote = text.substr(i, 3);
      out += quote;
      out += quote;
      i += 2;
      continue;
    }
    out += c;
  }
  return out;
}

Result<std::wstring> buildWindowsCommandLine(std::span<const std::string> arguments) {
  try {
    if (arguments.empty()) return fail(Error::InvalidArguments);
    std::wstring line;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
      if (arguments[i].find('\0') != std::string::npos) return fail(Error::InvalidArguments);
      HM_TRY_ASSIGN(auto wide, toWide(arguments[i]));
      if (i == 0) {
        // The program name is read up to the next double quote, without escapes.
        if (wide.find(L'"') != std::wstring::npos || wide.empty()) {
          return fail(Error::InvalidArguments);
        }
        line.push_back(L'"');
        line += wide;
        line.push_back(L'"');
      } else {
        line.push_back(L' ');
        appendQuotedArgument(line, wide);
      }
      if (line.size() > kMaxCommandLineUnits) return fail(Error::NameTooLong);
    }
    return line;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

void CommandCapture::append(std::string_view bytes) {
  std::uint64_t n = bytes.size();
  total = (std::numeric_limits<std::uint64_t>::max() - total < n)
              ? std::numeric_limits<std::uint64_t>::max()
              : total + n;
  if (bytes.size() >= kCommandCaptureKept) {
    kept.assign(bytes.substr(bytes.size() - kCommandCaptureKept));
    return;
  }
  std::size_t keepOld = kCommandCaptureKept - bytes.size();
  if (kept.size() > keepOld) kept.erase(0, kept.size() - keepOld);
  kept.append(bytes);
}

std::string formatCommandFailureReport(std::string_view operation, std::string_view executable,
                                       const CommandTermination& termination,
                                       const CommandCapture& out, const CommandCapture& err) {
  std::string report;
  report.reserve(kReportLimit);
  std::string status = "[hollowmere windows command] operation=";
  status += operation;
  status += " executable=";
  status += executable;
  status += termination.exited ? " exitCode=" : " unknownStatus=";
  status += std::to_string(termination.exitCode);
  status += '\n';
  appendLimited(report, status);
  writeCommandOutputSection(report, out, "stdout");
  if (report.size() < kReportLimit) writeCommandOutputSection(report, err, "stderr");
  return report;
}

Status runWindowsCommand(const RetryPause& pause, std::string_view operation,
                         std::span<const std::string> arguments) {
  try {
    CommandCapture captures[2];
    auto ended = runWithPipes(pause, arguments, [&](int stream, std::string_view bytes) -> Status {
      captures[stream].append(bytes);
      return {};
    });
    if (!ended) return reportFailure(operation, arguments, ended.error());
    if (ended->succeeded()) return {};
    writeDiagnosticText(formatCommandFailureReport(operation, executableOf(arguments), *ended,
                                                   captures[0], captures[1]));
    return fail(Error::WindowsCommandFailed);
  } catch (const std::bad_alloc&) {
    return reportFailure(operation, arguments, CommandFailure(Error::OutOfMemory));
  }
}

Result<CommandTermination> runCommandDiscardingOutput(const RetryPause& pause,
                                                      std::span<const std::string> arguments,
                                                      std::string_view operation) {
  try {
    auto ended = runDiscarding(pause, arguments);
    if (!ended) return reportFailure(operation, arguments, ended.error());
    return *ended;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Result<bool> runCommandQuietly(const RetryPause& pause, std::span<const std::string> arguments,
                               std::string_view operation) {
  HM_TRY_ASSIGN(auto ended, runCommandDiscardingOutput(pause, arguments, operation));
  return ended.succeeded();
}

Result<CollectedCommandOutput> runCommandCollectingOutput(const RetryPause& pause,
                                                          std::span<const std::string> arguments,
                                                          std::size_t limitPerStream,
                                                          std::string_view operation) {
  try {
    CollectedCommandOutput collected;
    auto ended = runWithPipes(pause, arguments, [&](int stream, std::string_view bytes) -> Status {
      std::string& sink = stream == 0 ? collected.out : collected.err;
      if (bytes.size() > limitPerStream - sink.size()) return fail(Error::StreamTooLong);
      sink.append(bytes);
      return {};
    });
    if (!ended) return reportFailure(operation, arguments, ended.error());
    collected.termination = *ended;
    return collected;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

DetachedStart startDetachedCommand(const RetryPause& pause, std::span<const std::string> arguments,
                                   const std::optional<std::string>& workingDirectory,
                                   std::string_view operation) {
  try {
    if (arguments.empty()) return fail(Error::InvalidArguments);
    auto nul = openNullDevice();
    if (!nul) return reportRunFailure(operation, arguments, nul.error());
    auto started = startChild(pause, arguments, {nul->get(), nul->get(), nul->get()}, workingDirectory);
    if (!started) return reportRunFailure(operation, arguments, started.error());
    return {};
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace hm
