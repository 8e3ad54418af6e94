#include "extractor/ui/progress_dialog.h"

#include <windows.h>

#include <commctrl.h>

#include <atomic>
#include <cstddef>
#include <cwchar>
#include <new>

#include "extractor/foundation/unique_handle_win.h"
#include "extractor/ui/task_dialog_call_win.h"

namespace hm {

namespace {

constexpr int kCloseButton = 200;
constexpr UINT kMarqueeStepMs = 30;

enum DialogFinishState : int { running = 0, succeeded = 1, failed = 2, closing = 3 };

}  // namespace

// Shared by the controlling thread and the dialog's thread. The window handle, the
// created flag and the finish state are only touched atomically.
struct ProgressDialog {
  UniqueHandle thread;
  UniqueHandle ready;  // manual reset: the dialog exists, or will never exist
  std::atomic<HWND> window{nullptr};
  std::atomic<int> created{0};  // 0 pending, 1 created, -1 ended without being created
  std::atomic<int> finishState{running};
  bool autoClose = false;
  wchar_t* title = nullptr;
  wchar_t* mainInstruction = nullptr;
};

namespace {

// a + b + c on the process heap, or null on overflow or allocation failure.
wchar_t* concatWideStrings(const wchar_t* a, const wchar_t* b, const wchar_t* c) noexcept {
  const std::size_t la = std::wcslen(a), lb = std::wcslen(b), lc = std::wcslen(c);
  const std::size_t maxUnits = static_cast<std::size_t>(-1) / sizeof(wchar_t);
  if (la > maxUnits - lb || la + lb > maxUnits - lc || la + lb + lc > maxUnits - 1) return nullptr;
  const std::size_t units = la + lb + lc + 1;
  auto* out = static_cast<wchar_t*>(HeapAlloc(GetProcessHeap(), 0, units * sizeof(wchar_t)));
  if (out == nullptr) return nullptr;
  std::wmemcpy(out, a, la);
  std::wmemcpy(out + la, b, lb);
  std::wmemcpy(out + la + lb, c, lc);
  out[la + lb + lc] = L'\0';
  return out;
}

void freeProgressDialog(ProgressDialog* state) noexcept {
  if (state == nullptr) return;
  if (state->title != nullptr) HeapFree(GetProcessHeap(), 0, state->title);
  if (state->mainInstruction != nullptr) HeapFree(GetProcessHeap(), 0, state->mainInstruction);
  state->~ProgressDialog();
  HeapFree(GetProcessHeap(), 0, state);
}

bool compareAndSwap(std::atomic<int>& value, int expected, int desired) noexcept {
  return value.compare_exchange_strong(expected, desired);
}

HRESULT CALLBACK progressDialogCallback(HWND window, UINT notification, WPARAM wParam, LPARAM,
                                        LONG_PTR data) {
  auto* state = reinterpret_cast<ProgressDialog*>(data);
  switch (notification) {
    case TDN_CREATED:
      state->window.exchange(window);
      SendMessageW(window, TDM_ENABLE_BUTTON, kCloseButton, FALSE);
      SendMessageW(window, TDM_SET_MARQUEE_PROGRESS_BAR, TRUE, 0);
      SendMessageW(window, TDM_SET_PROGRESS_BAR_MARQUEE, TRUE, kMarqueeStepMs);
      state->created.exchange(1);
      SetEvent(state->ready.get());
      return S_OK;
    case TDN_BUTTON_CLICKED:
      // Close works only once a result is shown (or the controller closes the dialog); a
      // click while the install runs, programmatic or not, leaves the dialog open.
      if (static_cast<int>(wParam) != kCloseButton || state->finishState.load() == running) return S_FALSE;
      return S_OK;
    case TDN_DESTROYED:
      state->window.exchange(nullptr);
      return S_OK;
    default:
      return S_OK;
  }
}

DWORD WINAPI runProgressDialogThread(void* parameter) {
  auto* state = static_cast<ProgressDialog*>(parameter);
  INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&controls);

  TASKDIALOG_BUTTON closeButton{kCloseButton, L"Close"};
  TASKDIALOGCONFIG config{};
  config.cbSize = sizeof(config);
  config.hInstance = GetModuleHandleW(nullptr);
  config.dwFlags = TDF_SHOW_MARQUEE_PROGRESS_BAR | TDF_CAN_BE_MINIMIZED | TDF_SIZE_TO_CONTENT;
  if (state->autoClose) config.dwFlags |= TDF_NO_SET_FOREGROUND;
  config.pszWindowTitle = state->title;
  config.pszMainIcon = TD_INFORMATION_ICON;
  config.pszMainInstruction = state->mainInstruction;
  config.pszContent = L"Preparing installation...";
  config.cButtons = 1;
  config.pButtons = &closeButton;
  config.nDefaultButton = kCloseButton;
  config.pfCallback = progressDialogCallback;
  config.lpCallbackData = reinterpret_cast<LONG_PTR>(state);
  const HRESULT result = callTaskDialog(&config, nullptr);

  state->window.exchange(nullptr);
  if (compareAndSwap(state->created, 0, -1)) SetEvent(state->ready.get());
  return FAILED(result) ? 1 : 0;
}

void switchToPercentBar(HWND window) noexcept {
  SendMessageW(window, TDM_SET_PROGRESS_BAR_MARQUEE, FALSE, 0);
  SendMessageW(window, TDM_SET_MARQUEE_PROGRESS_BAR, FALSE, 0);
  SendMessageW(window, TDM_SET_PROGRESS_BAR_RANGE, 0, MAKELPARAM(0, 100));
}

}  // namespace

ProgressDialog* openProgressDialog(const wchar_t* appName) noexcept {
  if (appName == nullptr || appName[0] == L'\0') return nullptr;
  void* memory = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(ProgressDialog));
  if (memory == nullptr) return nullptr;
  auto* state = new (memory) ProgressDialog();
  state->autoClose = dialogAutoCloseRequested();
  state->title = concatWideStrings(appName, L" Setup", L"");
  state->mainInstruction = concatWideStrings(L"Installing ", appName, L"");
  state->ready.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (state->title == nullptr || state->mainInstruction == nullptr || !state->ready) {
    freeProgressDialog(state);
    return nullptr;
  }
  state->thread.reset(CreateThread(nullptr, 0, runProgressDialogThread, state, 0, nullptr));
  if (!state->thread) {
    freeProgressDialog(state);
    return nullptr;
  }
  if (WaitForSingleObject(state->ready.get(), INFINITE) == WAIT_OBJECT_0 && state->created.load() == 1) return state;
  WaitForSingleObject(state->thread.get(), INFINITE);
  freeProgressDialog(state);
  return nullptr;
}

void setProgressDialogStatus(ProgressDialog* dialog, const wchar_t* text, bool marquee) noexcept {
  if (dialog == nullptr || text == nullptr || text[0] == L'\0') return;
  if (dialog->finishState.load() != running) return;
  HWND window = dialog->window.load();
  if (window == nullptr) return;
  SendMessageW(window, TDM_SET_ELEMENT_TEXT, TDE_CONTENT, reinterpret_cast<LPARAM>(text));
  if (marquee) {
    SendMessageW(window, TDM_SET_MARQUEE_PROGRESS_BAR, TRUE, 0);
    SendMessageW(window, TDM_SET_PROGRESS_BAR_MARQUEE, TRUE, kMarqueeStepMs);
  } else {
    switchToPercentBar(window);
  }
}

void setProgressDialogPercent(ProgressDialog* dialog, std::uint32_t percent) noexcept {
  if (dialog == nullptr || dialog->finishState.load() != running) return;
  HWND window = dialog->window.load();
  if (window == nullptr) return;
  switchToPercentBar(window);
  SendMessageW(window, TDM_SET_PROGRESS_BAR_STATE, PBST_NORMAL, 0);
  SendMessageW(window, TDM_SET_PROGRESS_BAR_POS, percent > 100 ? 100 : percent, 0);
}

void finishProgressDialog(ProgressDialog* dialog, bool success, const wchar_t* text) noexcept {
  if (dialog == nullptr) return;
  if (text == nullptr || text[0] == L'\0') {
    text = success ? L"The application was installed successfully."
                   : L"The installer could not complete. Try again or contact the application publisher.";
  }
  if (compareAndSwap(dialog->finishState, running, success ? succeeded : failed)) {
    if (HWND window = dialog->window.load(); window != nullptr) {
      switchToPercentBar(window);
      SendMessageW(window, TDM_SET_PROGRESS_BAR_STATE, success ? PBST_NORMAL : PBST_ERROR, 0);
      SendMessageW(window, TDM_SET_PROGRESS_BAR_POS, 100, 0);
      SendMessageW(window, TDM_SET_ELEMENT_TEXT, TDE_MAIN_INSTRUCTION,
                   reinterpret_cast<LPARAM>(success ? L"Installation complete" : L"Installation failed"));
      SendMessageW(window, TDM_SET_ELEMENT_TEXT, TDE_CONTENT, reinterpret_cast<LPARAM>(text));
      SendMessageW(window, TDM_UPDATE_ICON, TDIE_ICON_MAIN,
                   reinterpret_cast<LPARAM>(success ? TD_INFORMATION_ICON : TD_ERROR_ICON));
      SendMessageW(window, TDM_ENABLE_BUTTON, kCloseButton, TRUE);
      if (dialog->autoClose) {
        SendMessageW(window, TDM_CLICK_BUTTON, kCloseButton, 0);
      } else {
        SetForegroundWindow(window);
        FlashWindow(window, TRUE);
      }
    }
  }
  WaitForSingleObject(dialog->thread.get(), INFINITE);
}

void closeProgressDialog(ProgressDialog* dialog) noexcept {
  if (dialog == nullptr) return;
  compareAndSwap(dialog->finishState, running, closing);
  if (HWND window = dialog->window.load(); window != nullptr) {
    SendMessageW(window, TDM_ENABLE_BUTTON, kCloseButton, TRUE);
    SendMessageW(window, TDM_CLICK_BUTTON, kCloseButton, 0);
  }
  WaitForSingleObject(dialog->thread.get(), INFINITE);
  freeProgressDialog(dialog);
}

}  // namespace hm
