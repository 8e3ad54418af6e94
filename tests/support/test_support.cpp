/*
 * Starts child programs for the tests and captures what they print, with helpers around that for
 * UTF-8 conversion, scratch folders and whole-file access. runProgram quotes each argument and
 * hands the joined line to runCommandLine, which connects three pipes and starts the child. Two
 * threads then collect its output streams while the calling thread feeds standard input and waits.
 * Failed pipe creation or a failed start throws, whereas a timeout or a requested kill comes back
 * as a flag in the result.
 */
#include "tests/support/test_support.h"

#include <atomic>
#include <fstream>
#include <stdexcept>

namespace hm::test {

std::wstring widen(std::string_view utf8) {
  // The conversion call treats a zero length as an error, so empty input is answered before it.
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::filesystem::path binDir() {
  std::wstring buffer(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  buffer.resize(n);
  return std::filesystem::path(buffer).parent_path();
}

std::filesystem::path makeScratchDir(std::string_view tag) {
  static std::atomic<unsigned> counter{0};
  std::filesystem::path base = std::filesystem::temp_directory_path();
  for (;;) {
    // The process id separates concurrent processes, the counter separates calls within one, and
    // the tick count separates leftovers of an earlier process that had the same id. Tag "x" in
    // process 412 gives, for example, hmtest-x-412-0-90000.
    std::wstring name = L"hmtest-" + widen(tag) + L"-" + std::to_wstring(GetCurrentProcessId()) +
                        L"-" + std::to_wstring(counter++) + L"-" + std::to_wstring(GetTickCount64());
    std::filesystem::path dir = base / name;
    std::error_code ec;
    // An existing folder gives false without an error, so the loop tries the next counter value; a
    // returned folder was therefore created by this call.
    if (std::filesystem::create_directory(dir, ec)) return dir;
    if (ec) throw std::runtime_error("cannot create scratch folder");
  }
}

std::wstring quoteArgument(std::wstring_view arg) {
  // An empty argument must still be quoted, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    return std::wstring(arg);
  }
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
    } else if (c == L'"') {
      // Backslashes are special only before a quote: each is doubled and one more escapes the
      // quote itself, so one backslash and a quote become three backslashes and a quote.
      out.append(backslashes * 2 + 1, L'\\');
      out.push_back(L'"');
      backslashes = 0;
    } else {
      out.append(backslashes, L'\\');
      out.push_back(c);
      backslashes = 0;
    }
  }
  // Trailing backslashes are doubled so that the closing quote is not read as an escaped one.
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

namespace {

std::wstring buildEnvironmentBlock(const RunOptions& options) {
  // Names compare without case, as Windows does, so an override for "PATH" replaces an inherited
  // "Path" instead of adding a second entry.
  std::map<std::wstring, std::wstring, decltype([](const std::wstring& a, const std::wstring& b) {
             return _wcsicmp(a.c_str(), b.c_str()) < 0;
           })>
      vars;
  LPWCH block = GetEnvironmentStringsW();
  for (LPWCH p = block; *p; p += wcslen(p) + 1) {
    std::wstring entry(p);
    // The search skips the first character because Windows keeps per-drive folders in entries such
    // as "=C:=C:\dir", whose name itself begins with an equals sign.
    std::size_t eq = entry.find(L'=', 1);
    if (eq == std::wstring::npos) continue;
    vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  FreeEnvironmentStringsW(block);
  for (const auto& [key, value] : options.environment) {
    if (value) {
      vars[key] = *value;
    } else {
      vars.erase(key);
    }
  }
  std::wstring out;
  for (const auto& [key, value] : vars) {
    out += key;
    out += L'=';
    out += value;
    out.push_back(L'\0');
  }
  out.push_back(L'\0');
  return out;
}

struct Drain {
  HANDLE pipe;
  std::string* sink;
};

DWORD WINAPI drainPipe(void* param) {
  auto* drain = static_cast<Drain*>(param);
  char buffer[4096];
  DWORD got = 0;
  // The read fails once every write end of the pipe is closed, which is the normal end of the
  // loop.
  while (ReadFile(drain->pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    drain->sink->append(buffer, got);
  }
  return 0;
}

// Waits for a reader; a detached grandchild that inherited the pipe may keep it open, so
// after a grace period the read is cancelled.
void finishDrain(HANDLE thread) {
  if (WaitForSingleObject(thread, 10000) == WAIT_TIMEOUT) {
    CancelSynchronousIo(thread);
    WaitForSingleObject(thread, INFINITE);
  }
  CloseHandle(thread);
}

}  // namespace

RunResult runCommandLine(const std::filesystem::path& program, const std::wstring& commandLine,
                         const RunOptions& options) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE outRead, outWrite, errRead, errWrite, inRead, inWrite;
  if (!CreatePipe(&outRead, &outWrite, &sa, 0) || !CreatePipe(&errRead, &errWrite, &sa, 0) ||
      !CreatePipe(&inRead, &inWrite, &sa, 0)) {
    throw std::runtime_error("CreatePipe failed");
  }
  // The child must not inherit this process's ends. If it held a write end of its own input pipe,
  // it would never see end of input.
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = inRead;
  si.hStdOutput = outWrite;
  si.hStdError = errWrite;
  PROCESS_INFORMATION pi{};
  std::wstring env = buildEnvironmentBlock(options);
  std::wstring cwd = options.workingDirectory ? options.workingDirectory->wstring() : L"";
  // Under heavy load Wine occasionally fails a process start that succeeds a moment
  // later; a test is about the program it starts, not about that.
  BOOL ok = FALSE;
  DWORD startError = 0;
  for (int attempt = 0; attempt < 3 && !ok; ++attempt) {
    if (attempt > 0) Sleep(200);
    // CreateProcessW may modify the command line buffer, so each attempt gets a fresh copy.
    std::wstring cmd = commandLine;
    ok = CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, env.data(),
                        cwd.empty() ? nullptr : cwd.c_str(), &si, &pi);
    if (!ok) startError = GetLastError();
  }
  // While these write ends stay open here, the readers cannot see the end of the output, even
  // after the child exits.
  CloseHandle(outWrite);
  CloseHandle(errWrite);
  CloseHandle(inRead);
  if (!ok) {
    CloseHandle(outRead);
    CloseHandle(errRead);
    CloseHandle(inWrite);
    throw std::runtime_error("CreateProcessW failed for " + narrow(program.wstring()) +
                             " (error " + std::to_string(startError) + ")");
  }
  RunResult result;
  Drain outDrain{outRead, &result.out};
  Drain errDrain{errRead, &result.err};
  // The readers start before any input is written, because a child blocked on a full output pipe
  // would stop reading its input and both sides would wait forever.
  HANDLE outThread = CreateThread(nullptr, 0, drainPipe, &outDrain, 0, nullptr);
  HANDLE errThread = CreateThread(nullptr, 0, drainPipe, &errDrain, 0, nullptr);
  if (!options.standardInput.empty()) {
    DWORD written = 0;
    WriteFile(inWrite, options.standardInput.data(), static_cast<DWORD>(options.standardInput.size()),
              &written, nullptr);
  }
  // Closing the write end is what tells the child that its input is finished.
  CloseHandle(inWrite);
  if (options.killWhen) {
    const ULONGLONG deadline = GetTickCount64() + options.timeoutMs;
    while (WaitForSingleObject(pi.hProcess, 50) == WAIT_TIMEOUT) {
      if (options.killWhen()) {
        result.killed = true;
        break;
      }
      if (GetTickCount64() >= deadline) {
        result.timedOut = true;
        break;
      }
    }
  } else if (WaitForSingleObject(pi.hProcess, options.timeoutMs) == WAIT_TIMEOUT) {
    result.timedOut = true;
  }
  if (result.killed || result.timedOut) {
    TerminateProcess(pi.hProcess, 0xDEAD);
    // Termination completes asynchronously; without this wait the exit code could still read as
    // "still active".
    WaitForSingleObject(pi.hProcess, INFINITE);
  }
  GetExitCodeProcess(pi.hProcess, &result.exitCode);
  // Both readers append to strings inside the result, so they must end before it is returned and
  // before their pipe handles are closed.
  finishDrain(outThread);
  finishDrain(errThread);
  CloseHandle(outRead);
  CloseHandle(errRead);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  return result;
}

RunResult runProgram(const std::filesystem::path& program, const std::vector<std::wstring>& args,
                     const RunOptions& options) {
  std::wstring cmd = quoteArgument(program.wstring());
  for (const auto& arg : args) {
    cmd.push_back(L' ');
    cmd += quoteArgument(arg);
  }
  return runCommandLine(program, cmd, options);
}

std::string readFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + narrow(path.wstring()));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFileBytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + narrow(path.wstring()));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace hm::test
