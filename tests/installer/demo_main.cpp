// The sample application's main program in scripts/demo: records that it ran, with its
// command line and the variables its launcher prepared, in
// "hollowmere-demo-started.txt" in the temporary folder, and exits.
#include <windows.h>

#include <string>

namespace {

std::wstring variable(const wchar_t* name) {
  wchar_t value[4096];
  DWORD n = GetEnvironmentVariableW(name, value, 4096);
  return n == 0 || n >= 4096 ? L"(unset)" : std::wstring(value, n);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  std::wstring text = L"Demo App main process started\r\ncommand line: " + std::wstring(GetCommandLineW()) +
                      L"\r\nHOLLOWMERE_LAUNCHER_PID: " + variable(L"HOLLOWMERE_LAUNCHER_PID") +
                      L"\r\nHOLLOWMERE_INSTALL_ROOT_NAME: " + variable(L"HOLLOWMERE_INSTALL_ROOT_NAME") + L"\r\n";
  std::wstring path = variable(L"TEMP") + L"\\hollowmere-demo-started.txt";
  std::string utf8(text.size() * 3, '\0');
  int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(),
                                  static_cast<int>(utf8.size()), nullptr, nullptr);
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  WriteFile(file, utf8.data(), static_cast<DWORD>(bytes), &written, nullptr);
  CloseHandle(file);
  return 0;
}
