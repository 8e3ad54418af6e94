// A test stand-in for Windows PowerShell, which Wine lacks. It knows only the scripts the
// product sends, each by its exact text, and does what that script would do on Windows.
// So it doubles as a check of that interface: any other argument list or script fails
// loudly.
//
// Command line: exactly  <program> -NoProfile -NonInteractive -WindowStyle Hidden
// -Command <script>  (as CommandLineToArgvW splits it); anything else exits 96.
// A script that matches no entry of kKnownScripts exits 97. A known script whose
// repeated values disagree (the same path quoted twice, differently) exits 98.
//
// Values inside a script stand between single quotes, with each single-quote character
// (U+0027, U+2018..U+201B) written twice; the stand-in takes them out again.
//
// Special folders. Real Windows answers from the user's profile; tests run in parallel
// in one Wine prefix and must not share a Desktop, so the stand-in answers from the
// environment it was started with, as a profile moved together with its variables:
//   DesktopDirectory = %USERPROFILE%\Desktop
//   Programs         = %APPDATA%\Microsoft\Windows\Start Menu\Programs
// A variable that is missing or not an absolute path gives an empty answer (exit 0),
// which is what GetFolderPath gives for a folder that does not exist. The answer is
// written as UTF-8 followed by CR LF, as PowerShell prints it.
//
// Environment variables read by the stand-in itself:
//   HOLLOWMERE_TEST_POWERSHELL_LOG          every call is appended to this file as one
//                                           JSON line: "arguments" (after the program),
//                                           "kind" (the entry's kind, "unknown" or
//                                           "bad-arguments"), "script", "values" (the
//                                           unquoted values by name) and "exitCode"
//   HOLLOWMERE_TEST_POWERSHELL_FAIL_FOLDER  a special-folder name whose look-up exits 1
//   HOLLOWMERE_TEST_POWERSHELL_FOLDER_ANSWER  when set, every special-folder look-up
//                                           prints exactly this text (exit 0) instead
//   HOLLOWMERE_TEST_POWERSHELL_FAIL_CREATE  creating a shortcut whose path contains this
//                                           text exits 1 (as a failing Save() would)
//
// To teach it another script, add one entry to kKnownScripts: its kind, its exact text
// with {{name}} for a quoted value (the quotes stay in the text) or {{@name}} for a bare
// identifier, and a handler.
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

std::string narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::optional<std::wstring> env(const wchar_t* name) {
  std::wstring buffer(32768, L'\0');
  SetLastError(ERROR_SUCCESS);
  DWORD n = GetEnvironmentVariableW(name, buffer.data(), static_cast<DWORD>(buffer.size()));
  if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  if (n >= buffer.size()) return std::nullopt;
  buffer.resize(n);
  return buffer;
}

bool isAbsolute(std::wstring_view path) {
  if (path.size() >= 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/')) return true;
  return path.size() >= 2 && (path[0] == L'\\' || path[0] == L'/') &&
         (path[1] == L'\\' || path[1] == L'/');
}

using Values = std::map<std::string, std::string>;

struct Outcome {
  int exitCode = 0;
  std::string out;  // written to standard output
  std::string err;  // written to standard error
};

// ---- The scripts' texts, exactly as the product sends them -------------------------------

constexpr std::string_view kSpecialFolderScript =
    "[Console]::OutputEncoding = [Text.UTF8Encoding]::new(); "
    "[Environment]::GetFolderPath([Environment+SpecialFolder]::{{@folder}})";

constexpr std::string_view kCreateShortcutScript =
    "$WshShell = New-Object -ComObject WScript.Shell\n"
    "$Shortcut = $WshShell.CreateShortcut('{{shortcut}}')\n"
    "$Shortcut.TargetPath = '{{target}}'\n"
    "$Shortcut.WorkingDirectory = '{{workdir}}'\n"
    "$Shortcut.IconLocation = '{{icon}}'\n"
    "$Shortcut.WindowStyle = 1\n"
    "$Shortcut.Save()\n";

constexpr std::string_view kRemoveShortcutScript =
    "$ErrorActionPreference = 'Stop'\n"
    "if (-not (Test-Path -LiteralPath '{{shortcut}}' -PathType Leaf)) { exit 0 }\n"
    "$WshShell = New-Object -ComObject WScript.Shell\n"
    "$Target = $WshShell.CreateShortcut('{{shortcut}}').TargetPath\n"
    "if ([String]::IsNullOrWhiteSpace($Target)) { exit 0 }\n"
    "$Target = [Environment]::ExpandEnvironmentVariables($Target)\n"
    "$Actual = [IO.Path]::GetFullPath($Target)\n"
    "$Expected = [IO.Path]::GetFullPath('{{target}}')\n"
    "if ([String]::Equals($Actual, $Expected, [StringComparison]::OrdinalIgnoreCase)) {\n"
    "    Remove-Item -LiteralPath '{{shortcut}}' -Force\n"
    "}\n";

constexpr std::string_view kPreflightShortcutScript =
    "$ErrorActionPreference = 'Stop'\n"
    "if (-not (Test-Path -LiteralPath '{{shortcut}}')) { exit 0 }\n"
    "$Item = Get-Item -LiteralPath '{{shortcut}}' -Force\n"
    "if ($Item.PSIsContainer -or (($Item.Attributes -band [IO.FileAttributes]::ReparsePoint) -ne "
    "0)) { exit 2 }\n"
    "try {\n"
    "    $WshShell = New-Object -ComObject WScript.Shell\n"
    "    [void]$WshShell.CreateShortcut('{{shortcut}}').TargetPath\n"
    "} catch {\n"
    "    # An edited/non-shortcut file is not Hollowmere-owned. Preserve it.\n"
    "}\n";

constexpr std::string_view kTerminateAppProcessesScript =
    "$root = [IO.Path]::GetFullPath('{{app}}').TrimEnd('\\') + '\\'; Get-CimInstance Win32_Process | "
    "Where-Object { $_.ExecutablePath -and "
    "[IO.Path]::GetFullPath($_.ExecutablePath).StartsWith($root, [StringComparison]::OrdinalIgnoreCase) } | "
    "ForEach-Object { Stop-Process -Id $_.ProcessId -Force -ErrorAction SilentlyContinue }";

// ---- Matching a script against a pattern ---------------------------------------------------

// Length of a single-quote character (U+0027 or U+2018..U+201B) at `s[i]`, or 0.
std::size_t quoteAt(std::string_view s, std::size_t i) {
  if (i < s.size() && s[i] == '\'') return 1;
  if (i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xE2 &&
      static_cast<unsigned char>(s[i + 1]) == 0x80 && static_cast<unsigned char>(s[i + 2]) >= 0x98 &&
      static_cast<unsigned char>(s[i + 2]) <= 0x9B) {
    return 3;
  }
  return 0;
}

enum class MatchResult { matched, noMatch, inconsistent };

MatchResult matchScript(std::string_view pattern, std::string_view script, Values& values) {
  std::size_t p = 0, s = 0;
  while (p < pattern.size()) {
    if (pattern.compare(p, 2, "{{") == 0) {
      std::size_t close = pattern.find("}}", p);
      std::string name(pattern.substr(p + 2, close - p - 2));
      p = close + 2;
      std::string value;
      if (!name.empty() && name[0] == '@') {
        name.erase(0, 1);
        while (s < script.size() && ((script[s] >= 'A' && script[s] <= 'Z') ||
                                     (script[s] >= 'a' && script[s] <= 'z'))) {
          value += script[s++];
        }
        if (value.empty()) return MatchResult::noMatch;
      } else {
        // The verbatim string's content: a quote character ends it unless another
        // follows, which makes the pair one literal quote.
        for (;;) {
          if (s >= script.size()) return MatchResult::noMatch;
          std::size_t q = quoteAt(script, s);
          if (q == 0) {
            value += script[s++];
            continue;
          }
          std::size_t q2 = quoteAt(script, s + q);
          if (q2 == 0) break;
          value.append(script.substr(s, q));
          s += q + q2;
        }
      }
      auto [it, inserted] = values.emplace(name, value);
      if (!inserted && it->second != value) return MatchResult::inconsistent;
      continue;
    }
    if (s >= script.size() || script[s] != pattern[p]) return MatchResult::noMatch;
    ++s;
    ++p;
  }
  return s == script.size() ? MatchResult::matched : MatchResult::noMatch;
}

// ---- Shortcut files through the shell's own COM objects ------------------------------------

struct ComInit {
  ComInit() { CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
  ~ComInit() { CoUninitialize(); }
};

template <class T>
struct ComPtr {
  T* p = nullptr;
  ~ComPtr() {
    if (p) p->Release();
  }
};

HRESULT saveShortcut(const std::wstring& path, const std::wstring& target,
                     const std::wstring& workdir, const std::wstring& icon) {
  ComPtr<IShellLinkW> link;
  HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&link.p));
  if (FAILED(hr)) return hr;
  if (FAILED(hr = link.p->SetPath(target.c_str()))) return hr;
  if (FAILED(hr = link.p->SetWorkingDirectory(workdir.c_str()))) return hr;
  if (FAILED(hr = link.p->SetIconLocation(icon.c_str(), 0))) return hr;
  if (FAILED(hr = link.p->SetShowCmd(SW_SHOWNORMAL))) return hr;
  ComPtr<IPersistFile> file;
  if (FAILED(hr = link.p->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file.p)))) {
    return hr;
  }
  return file.p->Save(path.c_str(), TRUE);
}

// The stored target of a shortcut file, unexpanded.
HRESULT loadShortcutTarget(const std::wstring& path, std::wstring& target) {
  ComPtr<IShellLinkW> link;
  HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&link.p));
  if (FAILED(hr)) return hr;
  ComPtr<IPersistFile> file;
  if (FAILED(hr = link.p->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file.p)))) {
    return hr;
  }
  if (FAILED(hr = file.p->Load(path.c_str(), STGM_READ))) return hr;
  wchar_t buffer[32768] = {};
  hr = link.p->GetPath(buffer, 32768, nullptr, SLGP_RAWPATH);
  if (FAILED(hr)) return hr;
  target = buffer;
  return S_OK;
}

bool endsWithLnk(const std::wstring& path) {
  return path.size() >= 4 && _wcsicmp(path.c_str() + path.size() - 4, L".lnk") == 0;
}

std::wstring fullPath(const std::wstring& path) {
  std::wstring buffer(32768, L'\0');
  DWORD n = GetFullPathNameW(path.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
  if (n == 0 || n >= buffer.size()) return {};
  buffer.resize(n);
  return buffer;
}

std::wstring expandEnvironment(const std::wstring& text) {
  std::wstring buffer(32768, L'\0');
  DWORD n = ExpandEnvironmentStringsW(text.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
  if (n == 0 || n > buffer.size()) return text;
  buffer.resize(n - 1);
  return buffer;
}

std::string hresultText(HRESULT hr) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
  return text;
}

// ---- What each known script does ------------------------------------------------------------

Outcome answerSpecialFolder(const Values& values) {
  const std::string& folder = values.at("folder");
  if (auto failing = env(L"HOLLOWMERE_TEST_POWERSHELL_FAIL_FOLDER"); failing && narrow(*failing) == folder) {
    return {1, "", "GetFolderPath failed (injected by the test)\r\n"};
  }
  if (auto answer = env(L"HOLLOWMERE_TEST_POWERSHELL_FOLDER_ANSWER")) return {0, narrow(*answer), ""};
  std::optional<std::wstring> base;
  std::wstring tail;
  if (folder == "DesktopDirectory") {
    base = env(L"USERPROFILE");
    tail = L"\\Desktop";
  } else if (folder == "Programs") {
    base = env(L"APPDATA");
    tail = L"\\Microsoft\\Windows\\Start Menu\\Programs";
  } else {
    return {97, "", "powershell stand-in: special folder not known: " + folder + "\r\n"};
  }
  if (!base || !isAbsolute(*base)) return {0, "\r\n", ""};
  return {0, narrow(*base + tail) + "\r\n", ""};
}

Outcome createShortcutFile(const Values& values) {
  std::wstring path = widen(values.at("shortcut"));
  if (auto failing = env(L"HOLLOWMERE_TEST_POWERSHELL_FAIL_CREATE");
      failing && !failing->empty() && path.find(*failing) != std::wstring::npos) {
    return {1, "", "Exception calling \"Save\": injected failure\r\n"};
  }
  if (!endsWithLnk(path)) {
    return {1, "", "Exception calling \"CreateShortcut\": The shortcut pathname must end with .lnk or .url.\r\n"};
  }
  ComInit com;
  HRESULT hr = saveShortcut(path, widen(values.at("target")), widen(values.at("workdir")),
                            widen(values.at("icon")));
  if (FAILED(hr)) return {1, "", "Exception calling \"Save\": " + hresultText(hr) + "\r\n"};
  return {};
}

Outcome removeShortcutIfOwned(const Values& values) {
  std::wstring path = widen(values.at("shortcut"));
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return {};
  ComInit com;
  std::wstring target;
  if (!endsWithLnk(path)) {
    return {1, "", "Exception calling \"CreateShortcut\": The shortcut pathname must end with .lnk or .url.\r\n"};
  }
  if (HRESULT hr = loadShortcutTarget(path, target); FAILED(hr)) {
    return {1, "", "Exception calling \"CreateShortcut\": " + hresultText(hr) + "\r\n"};
  }
  if (target.find_first_not_of(L" \t\r\n") == std::wstring::npos) return {};
  std::wstring actual = fullPath(expandEnvironment(target));
  std::wstring expected = fullPath(widen(values.at("target")));
  if (actual.empty() || expected.empty()) return {1, "", "Exception calling \"GetFullPath\"\r\n"};
  if (CompareStringOrdinal(actual.c_str(), -1, expected.c_str(), -1, TRUE) != CSTR_EQUAL) {
    return {0, "", "kept: target " + narrow(actual) + "\r\n"};
  }
  if (!DeleteFileW(path.c_str())) {
    return {1, "", "Remove-Item: cannot remove the item (" + std::to_string(GetLastError()) + ")\r\n"};
  }
  return {};
}

Outcome preflightShortcut(const Values& values) {
  std::wstring path = widen(values.at("shortcut"));
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
    return {1, "", "Get-Item: access failed (" + std::to_string(code) + ")\r\n"};
  }
  if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return {2, "", ""};
  // A file that does not read as a shortcut is kept as foreign; either way nothing changes.
  ComInit com;
  std::wstring ignored;
  if (endsWithLnk(path)) loadShortcutTarget(path, ignored);
  return {};
}

// Stops by force every process whose image lies below the folder, as Stop-Process -Force
// does (not waited for); processes that cannot be opened or stopped are skipped silently.
Outcome terminateAppProcesses(const Values& values) {
  std::wstring root = fullPath(widen(values.at("app")));
  if (root.empty()) return {1, "", "Exception calling \"GetFullPath\"\r\n"};
  while (!root.empty() && root.back() == L'\\') root.pop_back();
  root += L'\\';
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return {1, "", "Get-CimInstance: no process list\r\n"};
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == GetCurrentProcessId()) continue;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, entry.th32ProcessID);
    if (process == nullptr) continue;
    std::wstring image(32768, L'\0');
    DWORD size = static_cast<DWORD>(image.size());
    if (QueryFullProcessImageNameW(process, 0, image.data(), &size)) {
      image = fullPath(image.substr(0, size));
      if (image.size() > root.size() &&
          CompareStringOrdinal(image.c_str(), static_cast<int>(root.size()), root.c_str(),
                               static_cast<int>(root.size()), TRUE) == CSTR_EQUAL) {
        TerminateProcess(process, 0xFFFFFFFFu);
      }
    }
    CloseHandle(process);
  }
  CloseHandle(snapshot);
  return {};
}

struct KnownScript {
  const char* kind;
  std::string_view text;
  Outcome (*run)(const Values&);
};

const KnownScript kKnownScripts[] = {
    {"special-folder", kSpecialFolderScript, answerSpecialFolder},
    {"create-shortcut", kCreateShortcutScript, createShortcutFile},
    {"remove-shortcut-if-owned", kRemoveShortcutScript, removeShortcutIfOwned},
    {"preflight-shortcut", kPreflightShortcutScript, preflightShortcut},
    {"terminate-app-processes", kTerminateAppProcessesScript, terminateAppProcesses},
};

void appendLog(const nlohmann::json& entry) {
  auto log = env(L"HOLLOWMERE_TEST_POWERSHELL_LOG");
  if (!log) return;
  std::string line = entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  HANDLE file = CreateFileW(log->c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(file);
}

// The standard handles the stand-in was started with. Under Wine the first shell COM call
// of a prefix starts its desktop process, which would inherit them and keep the caller's
// output pipes open long after this process has exited; so they are taken out of the
// process parameters and made non-inheritable before anything else runs.
HANDLE originalOutput = nullptr;
HANDLE originalError = nullptr;

void detachStandardHandles() {
  originalOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  originalError = GetStdHandle(STD_ERROR_HANDLE);
  for (HANDLE h : {originalOutput, originalError, GetStdHandle(STD_INPUT_HANDLE)}) {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
  }
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
  SetStdHandle(STD_INPUT_HANDLE, nul);
  SetStdHandle(STD_OUTPUT_HANDLE, nul);
  SetStdHandle(STD_ERROR_HANDLE, nul);
}

void writeAll(DWORD which, const std::string& text) {
  if (text.empty()) return;
  HANDLE handle = which == STD_OUTPUT_HANDLE ? originalOutput : originalError;
  DWORD written = 0;
  WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

int finish(nlohmann::json entry, const Outcome& outcome) {
  entry["exitCode"] = outcome.exitCode;
  appendLog(entry);
  writeAll(STD_OUTPUT_HANDLE, outcome.out);
  writeAll(STD_ERROR_HANDLE, outcome.err);
  return outcome.exitCode;
}

}  // namespace

int wmain(int, wchar_t**) {
  detachStandardHandles();
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(narrow(argv[i]));
  LocalFree(argv);

  nlohmann::json entry;
  entry["arguments"] = std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end());
  const std::vector<std::string> fixed = {"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden",
                                          "-Command"};
  if (args.size() != 7 || !std::equal(fixed.begin(), fixed.end(), args.begin() + 1)) {
    entry["kind"] = "bad-arguments";
    return finish(entry, {96, "", "powershell stand-in: unexpected argument list\r\n"});
  }
  const std::string& script = args[6];
  entry["script"] = script;
  for (const KnownScript& known : kKnownScripts) {
    Values values;
    MatchResult match = matchScript(known.text, script, values);
    if (match == MatchResult::noMatch) continue;
    entry["kind"] = known.kind;
    entry["values"] = values;
    if (match == MatchResult::inconsistent) {
      return finish(entry, {98, "", "powershell stand-in: one value quoted differently in one script\r\n"});
    }
    return finish(entry, known.run(values));
  }
  entry["kind"] = "unknown";
  return finish(entry, {97, "", "powershell stand-in: unknown script\r\n"});
}
