// Stands in for the bundle's programs that the launcher starts (main.exe, bun.exe,
// marshfinch.exe, the uninstall manager). It appends one JSON line describing how it was
// started to the file named by HM_STANDIN_RECORD: its path, process id, raw command line, arguments,
// working folder, environment, whether it got standard handles, and what the handle value
// in HM_STANDIN_PROBE_HANDLE refers to in it (to see whether a handle was inherited).
// It writes one line to each of its standard output and error, then exits with
// HM_STANDIN_EXIT_<FILE STEM> (for example HM_STANDIN_EXIT_UNINSTALL), else HM_STANDIN_EXIT,
// else 0. With HM_STANDIN_HOLD_EVENT it first closes its standard handles and waits (at
// most a minute) for that named event, so a test can tell whether its starter waited.
#include <windows.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cwctype>
#include <string>

#include "launcher/launcher_text.h"

namespace {

using hm::launcher::fromWide;

std::wstring variable(const wchar_t* name) {
  wchar_t buffer[32768];
  const DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
  if (n == 0 || n >= 32768) return {};
  return std::wstring(buffer, n);
}

bool hasVariable(const wchar_t* name) {
  wchar_t buffer[4];
  return GetEnvironmentVariableW(name, buffer, 4) != 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
}

std::wstring ownPath() {
  std::wstring buffer(32768, L'\0');
  buffer.resize(GetModuleFileNameW(nullptr, buffer.data(), 32768));
  return buffer;
}

std::wstring stemOf(const std::wstring& path) {
  std::wstring name = path.substr(path.find_last_of(L"\\/") + 1);
  if (auto dot = name.find(L'.'); dot != std::wstring::npos) name.resize(dot);
  for (auto& c : name) c = static_cast<wchar_t>(std::towupper(c));
  return name;
}

bool present(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

std::string probe() {
  const std::wstring value = variable(L"HM_STANDIN_PROBE_HANDLE");
  if (value.empty()) return {};
  HANDLE h = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::wcstoull(value.c_str(), nullptr, 10)));
  wchar_t buffer[32768];
  const DWORD n = GetFinalPathNameByHandleW(h, buffer, 32768, FILE_NAME_NORMALIZED);
  if (n == 0 || n >= 32768) return {};
  return fromWide(std::wstring_view(buffer, n));
}

void writeTo(HANDLE h, const std::string& text) {
  if (!present(h)) return;
  DWORD written = 0;
  WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring self = ownPath();
  const std::wstring stem = stemOf(self);

  nlohmann::json record;
  record["program"] = fromWide(self);
  record["pid"] = GetCurrentProcessId();
  record["commandLine"] = fromWide(GetCommandLineW());
  record["args"] = nlohmann::json::array();
  for (int i = 0; i < argc; ++i) record["args"].push_back(fromWide(argv[i]));
  wchar_t cwd[32768];
  const DWORD cwdLength = GetCurrentDirectoryW(32768, cwd);
  record["cwd"] = fromWide(std::wstring_view(cwd, cwdLength));
  record["env"] = nlohmann::json::array();
  LPWCH block = GetEnvironmentStringsW();
  for (LPWCH p = block; *p; p += wcslen(p) + 1) record["env"].push_back(fromWide(p));
  FreeEnvironmentStringsW(block);
  record["stdin"] = present(GetStdHandle(STD_INPUT_HANDLE));
  record["stdout"] = present(GetStdHandle(STD_OUTPUT_HANDLE));
  record["stderr"] = present(GetStdHandle(STD_ERROR_HANDLE));
  record["probe"] = probe();

  const std::wstring recordPath = variable(L"HM_STANDIN_RECORD");
  if (!recordPath.empty()) {
    HANDLE file = CreateFileW(recordPath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      writeTo(file, record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
      CloseHandle(file);
    }
  }
  const std::string name = fromWide(stem);
  writeTo(GetStdHandle(STD_OUTPUT_HANDLE), "standin stdout " + name + "\n");
  writeTo(GetStdHandle(STD_ERROR_HANDLE), "standin stderr " + name + "\n");

  const std::wstring hold = variable(L"HM_STANDIN_HOLD_EVENT");
  if (!hold.empty()) {
    for (DWORD slot : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
      if (present(GetStdHandle(slot))) CloseHandle(GetStdHandle(slot));
    }
    if (HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, hold.c_str())) {
      WaitForSingleObject(event, 60000);
      CloseHandle(event);
    }
  }

  const std::wstring specific = L"HM_STANDIN_EXIT_" + stem;
  std::wstring code = hasVariable(specific.c_str()) ? variable(specific.c_str()) : variable(L"HM_STANDIN_EXIT");
  ExitProcess(static_cast<UINT>(std::wcstoul(code.c_str(), nullptr, 10)));
}

#ifdef HM_STANDIN_WINDOWED
// The windowed build: a program that gets no console of its own, so nothing but the
// stand-in itself holds the standard handles it was given.
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { return wmain(__argc, __wargv); }
#endif
