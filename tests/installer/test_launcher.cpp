// Stands in for the bundle's launcher in the install tests (and in scripts/demo until the
// real launcher is built): records that it was started, with its own path and command
// line, in "hm-launched.txt" in the temporary folder, then starts "main.exe" beside it
// when there is one and waits for it.
#include <windows.h>

#include <string>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  wchar_t temp[MAX_PATH + 1];
  DWORD n = GetEnvironmentVariableW(L"TEMP", temp, MAX_PATH);
  if (n == 0 || n > MAX_PATH) return 1;
  std::wstring self(32768, L'\0');
  self.resize(GetModuleFileNameW(nullptr, self.data(), 32768));
  std::wstring text = self + L"\n" + GetCommandLineW() + L"\n";
  std::string utf8(text.size() * 3, '\0');
  int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(),
                                  static_cast<int>(utf8.size()), nullptr, nullptr);
  std::wstring marker = std::wstring(temp, n) + L"\\hm-launched.txt";
  std::wstring partial = marker + L".partial";
  HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  WriteFile(file, utf8.data(), static_cast<DWORD>(bytes), &written, nullptr);
  CloseHandle(file);
  // Appears whole: a reader never sees half the text.
  MoveFileExW(partial.c_str(), marker.c_str(), MOVEFILE_REPLACE_EXISTING);

  std::wstring main = self.substr(0, self.find_last_of(L'\\') + 1) + L"main.exe";
  if (GetFileAttributesW(main.c_str()) == INVALID_FILE_ATTRIBUTES) return 0;
  std::wstring commandLine = L"\"" + main + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(main.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    return 1;
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}
