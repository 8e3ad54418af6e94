/*
 * Shows the uninstall question and the uninstall failure notice as task dialogs, both run through
 * `callTaskDialog`. The question turns the pressed button into an `UninstallChoice`, and every
 * path that does not end in a press of one of the two removal buttons yields `cancel`, so a
 * failure never reads as consent. The confirm and preview entry points differ only in the content
 * text they pass. Neither dialog lets an exception out: the question uses the process heap instead
 * of throwing containers, and the notice catches everything.
 */
#include "extractor/ui/uninstall_confirmation.h"

#include <windows.h>

#include <commctrl.h>

#include <cwchar>
#include <string>

#include "extractor/ui/task_dialog_call_win.h"

namespace hm {
namespace {

// These ids must stay different from each other and from `IDCANCEL`, because the id reported back
// is all that tells the buttons apart.
constexpr int kAppButton = 100;
constexpr int kAppAndDataButton = 101;
constexpr int kCloseButton = 200;

// The click is posted rather than sent, so it is handled from the message queue after this
// notification has returned.
HRESULT CALLBACK closeAtOnce(HWND window, UINT notification, WPARAM, LPARAM, LONG_PTR) {
  if (notification == TDN_CREATED) PostMessageW(window, TDM_CLICK_BUTTON, kCloseButton, 0);
  return S_OK;
}

}  // namespace

UninstallChoice showUninstallConfirmation(const wchar_t* appName, const wchar_t* content) noexcept {
  if (appName == nullptr || appName[0] == L'\0') return UninstallChoice::cancel;

  constexpr wchar_t prefix[] = L"Uninstall ";
  constexpr wchar_t suffix[] = L"?";
  const std::size_t nameLength = std::wcslen(appName);
  // Leaves room for 16 more units, above the 12 added below, so neither the sum nor its size in
  // bytes can wrap.
  if (nameLength > static_cast<std::size_t>(-1) / sizeof(wchar_t) - 16) return UninstallChoice::cancel;
  // The 10 units are the prefix without its terminator, the 2 are the question mark and the
  // terminator that ends the whole text. For "Foo" that is 10 + 3 + 2 = 15 units, holding the 14
  // characters of "Uninstall Foo?" and the null.
  const std::size_t units = 10 + nameLength + 2;
  auto* instruction = static_cast<wchar_t*>(HeapAlloc(GetProcessHeap(), 0, units * sizeof(wchar_t)));
  if (instruction == nullptr) return UninstallChoice::cancel;
  std::wmemcpy(instruction, prefix, 10);
  std::wmemcpy(instruction + 10, appName, nameLength);
  std::wmemcpy(instruction + 10 + nameLength, suffix, 2);

  const TASKDIALOG_BUTTON buttons[] = {
      {kAppButton, L"App"},
      {kAppAndDataButton, L"App and Data"},
      {IDCANCEL, L"Cancel"},
  };
  TASKDIALOGCONFIG config{};
  config.cbSize = sizeof(config);
  config.hInstance = GetModuleHandleW(nullptr);
  config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION | TDF_SIZE_TO_CONTENT;
  config.pszWindowTitle = appName;
  config.pszMainInstruction = instruction;
  config.pszContent = content;
  config.cButtons = 3;
  config.pButtons = buttons;
  config.nDefaultButton = kAppButton;
  int pressed = 0;
  const HRESULT result = callTaskDialog(&config, &pressed);
  // The config points at this buffer, so it can go only after the call has returned, and before
  // the returns below.
  HeapFree(GetProcessHeap(), 0, instruction);

  if (FAILED(result)) return UninstallChoice::cancel;
  if (pressed == kAppButton) return UninstallChoice::appOnly;
  if (pressed == kAppAndDataButton) return UninstallChoice::appAndData;
  return UninstallChoice::cancel;
}

void showUninstallFailure(const wchar_t* appName, const wchar_t* errorName) noexcept {
  try {
    // These strings own the text the config points at, so they must outlive the dialog call.
    const std::wstring name = appName != nullptr && appName[0] != L'\0' ? appName : L"Application";
    const std::wstring instruction = name + L" could not be uninstalled";
    std::wstring content = L"The uninstall stopped with the error ";
    content += errorName != nullptr ? errorName : L"Unexpected";
    content += L". Whatever it had not removed yet is still installed, and the uninstall can be started again.";
    const TASKDIALOG_BUTTON close{kCloseButton, L"Close"};
    TASKDIALOGCONFIG config{};
    config.cbSize = sizeof(config);
    config.hInstance = GetModuleHandleW(nullptr);
    config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION | TDF_SIZE_TO_CONTENT;
    config.pszWindowTitle = name.c_str();
    config.pszMainIcon = TD_ERROR_ICON;
    config.pszMainInstruction = instruction.c_str();
    config.pszContent = content.c_str();
    config.cButtons = 1;
    config.pButtons = &close;
    config.nDefaultButton = kCloseButton;
    if (dialogAutoCloseRequested()) {
      config.dwFlags |= TDF_NO_SET_FOREGROUND;
      config.pfCallback = closeAtOnce;
    }
    int pressed = 0;
    (void)callTaskDialog(&config, &pressed);
  } catch (...) {
    // Nothing more can be shown; the exit status still tells the caller.
  }
}

UninstallChoice confirmUninstall(const wchar_t* appName) noexcept {
  return showUninstallConfirmation(appName, L"The application will be removed.");
}

UninstallChoice previewUninstallConfirmation(const wchar_t* appName) noexcept {
  return showUninstallConfirmation(appName, L"UI preview only; no files will be removed.");
}

}  // namespace hm
