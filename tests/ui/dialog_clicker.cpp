// dialog-clicker: answers a task dialog from outside, for end-to-end tests of the
// installer's progress dialog and the uninstall confirmation.
//
//   dialog-clicker.exe --title <window title>
//                      (--button <button text> | --button-id <id> | --close |
//                       --key enter|escape)
//                      [--pid <process id>] [--wait-enabled] [--timeout-ms <ms>]
//
//   --title        exact window title of the top-level dialog (progress: "<name> Setup";
//                  uninstall confirmation: "<name>")
//   --button       click the button whose text is exactly this ("App", "App and Data",
//                  "Cancel", "Close"), by sending TDM_CLICK_BUTTON with its control id
//   --button-id    click the button with this id (100 App, 101 App and Data, 2 Cancel,
//                  200 Close) by TDM_CLICK_BUTTON
//   --close        send WM_CLOSE instead (the window's close box)
//   --key          press Enter (the default button) or Escape in the dialog
//   --pid          only windows of this process (recommended: tests run in parallel)
//   --wait-enabled wait until the button is enabled before clicking (progress dialog:
//                  Close is enabled only on the result page)
//   --timeout-ms   how long to look for the window and button, default 60000
//
//   dialog-clicker.exe --list [--pid <process id>]
//                  prints every top-level window (title) and its buttons (id, text,
//                  enabled), for finding out what a test should look for
//
// Exit status: 0 clicked; 2 no matching window/button within the time; 3 the click
// message could not be delivered; 64 bad command line.
#include <windows.h>

#include <commctrl.h>

#include <cstdio>
#include <cwchar>
#include <optional>
#include <string>

namespace {

struct Options {
  std::wstring title;
  std::optional<std::wstring> buttonText;
  std::optional<int> buttonId;
  bool close = false;
  std::optional<UINT> key;
  std::optional<DWORD> pid;
  bool waitEnabled = false;
  DWORD timeoutMs = 60000;
};

std::wstring windowText(HWND window) {
  wchar_t buffer[512];
  int n = GetWindowTextW(window, buffer, 512);
  return std::wstring(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::string narrowText(const std::wstring& text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

struct WindowSearch {
  const Options* options;
  HWND found = nullptr;
};

BOOL CALLBACK matchTopLevel(HWND window, LPARAM parameter) {
  auto* search = reinterpret_cast<WindowSearch*>(parameter);
  if (search->options->pid) {
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner != *search->options->pid) return TRUE;
  }
  if (windowText(window) != search->options->title) return TRUE;
  search->found = window;
  return FALSE;
}

struct ButtonSearch {
  const Options* options;
  HWND found = nullptr;
};

BOOL CALLBACK matchButton(HWND child, LPARAM parameter) {
  auto* search = reinterpret_cast<ButtonSearch*>(parameter);
  wchar_t className[64];
  if (GetClassNameW(child, className, 64) == 0 || _wcsicmp(className, L"Button") != 0) return TRUE;
  const Options& options = *search->options;
  if (options.buttonText && windowText(child) != *options.buttonText) return TRUE;
  if (options.buttonId && GetDlgCtrlID(child) != *options.buttonId) return TRUE;
  search->found = child;
  return FALSE;
}

// One look: the dialog and, unless closing, the id to click. nullopt when not ready yet.
std::optional<std::pair<HWND, int>> findTarget(const Options& options) {
  WindowSearch windows{&options};
  EnumWindows(matchTopLevel, reinterpret_cast<LPARAM>(&windows));
  if (windows.found == nullptr) return std::nullopt;
  if (options.close || options.key) return std::make_pair(windows.found, 0);
  ButtonSearch buttons{&options};
  EnumChildWindows(windows.found, matchButton, reinterpret_cast<LPARAM>(&buttons));
  if (buttons.found == nullptr) {
    // A button given by id alone may be a dialog command without a control (IDCANCEL).
    if (options.buttonId && !options.waitEnabled) return std::make_pair(windows.found, *options.buttonId);
    return std::nullopt;
  }
  if (options.waitEnabled && !IsWindowEnabled(buttons.found)) return std::nullopt;
  return std::make_pair(windows.found, GetDlgCtrlID(buttons.found));
}

BOOL CALLBACK listButton(HWND child, LPARAM) {
  wchar_t className[64];
  if (GetClassNameW(child, className, 64) == 0 || _wcsicmp(className, L"Button") != 0) return TRUE;
  std::printf("    button id=%d enabled=%d text=\"%s\"\n", GetDlgCtrlID(child), IsWindowEnabled(child) ? 1 : 0,
               narrowText(windowText(child)).c_str());
  return TRUE;
}

BOOL CALLBACK listTopLevel(HWND window, LPARAM parameter) {
  const auto* options = reinterpret_cast<const Options*>(parameter);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (options->pid && owner != *options->pid) return TRUE;
  wchar_t className[64] = {};
  GetClassNameW(window, className, 64);
  std::printf("window pid=%lu class=%s title=\"%s\"\n", owner, narrowText(className).c_str(), narrowText(windowText(window)).c_str());
  EnumChildWindows(window, listButton, 0);
  return TRUE;
}

int usage() {
  std::fputs("usage: dialog-clicker --title <title> (--button <text> | --button-id <id> | --close)"
             " [--pid <pid>] [--wait-enabled] [--timeout-ms <ms>]\n"
             "       dialog-clicker --title <title> --key enter|escape [--pid <pid>]\n"
             "       dialog-clicker --list [--pid <pid>]\n",
             stderr);
  return 64;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  Options options;
  bool haveTitle = false;
  bool list = false;
  for (int i = 1; i < argc; ++i) {
    std::wstring word = argv[i];
    auto value = [&]() -> const wchar_t* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (word == L"--title") {
      const wchar_t* v = value();
      if (!v) return usage();
      options.title = v;
      haveTitle = true;
    } else if (word == L"--button") {
      const wchar_t* v = value();
      if (!v) return usage();
      options.buttonText = v;
    } else if (word == L"--button-id") {
      const wchar_t* v = value();
      if (!v) return usage();
      options.buttonId = static_cast<int>(std::wcstol(v, nullptr, 10));
    } else if (word == L"--pid") {
      const wchar_t* v = value();
      if (!v) return usage();
      options.pid = static_cast<DWORD>(std::wcstoul(v, nullptr, 10));
    } else if (word == L"--timeout-ms") {
      const wchar_t* v = value();
      if (!v) return usage();
      options.timeoutMs = static_cast<DWORD>(std::wcstoul(v, nullptr, 10));
    } else if (word == L"--list") {
      list = true;
    } else if (word == L"--key") {
      const wchar_t* v = value();
      if (!v) return usage();
      if (std::wstring(v) == L"enter") {
        options.key = VK_RETURN;
      } else if (std::wstring(v) == L"escape") {
        options.key = VK_ESCAPE;
      } else {
        return usage();
      }
    } else if (word == L"--close") {
      options.close = true;
    } else if (word == L"--wait-enabled") {
      options.waitEnabled = true;
    } else {
      return usage();
    }
  }
  if (list) {
    EnumWindows(listTopLevel, reinterpret_cast<LPARAM>(&options));
    return 0;
  }
  const int actions =
      (options.buttonText || options.buttonId ? 1 : 0) + (options.close ? 1 : 0) + (options.key ? 1 : 0);
  if (!haveTitle || actions != 1) return usage();

  const ULONGLONG deadline = GetTickCount64() + options.timeoutMs;
  for (;;) {
    if (auto target = findTarget(options)) {
      if (options.key) {
        // Keys go through the dialog's own message loop, as a user's would: to the
        // control that has the focus (the default button).
        GUITHREADINFO gui{sizeof(gui)};
        DWORD thread = GetWindowThreadProcessId(target->first, nullptr);
        HWND focus = GetGUIThreadInfo(thread, &gui) && gui.hwndFocus ? gui.hwndFocus : target->first;
        PostMessageW(focus, WM_KEYDOWN, *options.key, 1);
        PostMessageW(focus, WM_KEYUP, *options.key, 0xC0000001);
        return 0;
      }
      DWORD_PTR ignored = 0;
      const UINT message = options.close ? WM_CLOSE : TDM_CLICK_BUTTON;
      const WPARAM wParam = options.close ? 0 : static_cast<WPARAM>(target->second);
      if (SendMessageTimeoutW(target->first, message, wParam, 0, SMTO_ABORTIFHUNG, 10000, &ignored) == 0 &&
          IsWindow(target->first)) {
        std::fputs("dialog-clicker: the click could not be delivered\n", stderr);
        return 3;
      }
      return 0;
    }
    if (GetTickCount64() >= deadline) {
      std::fputs("dialog-clicker: no matching dialog or button\n", stderr);
      return 2;
    }
    Sleep(20);
  }
}
