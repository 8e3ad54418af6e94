#include "extractor/ui/task_dialog_call_win.h"

#include <atomic>

namespace hm {
namespace {

std::atomic<TaskDialogFunction> replacement{nullptr};

}  // namespace

HRESULT callTaskDialog(const TASKDIALOGCONFIG* config, int* button) noexcept {
  TaskDialogFunction function = replacement.load();
  if (function != nullptr) return function(config, button, nullptr, nullptr);
  return TaskDialogIndirect(config, button, nullptr, nullptr);
}

bool dialogAutoCloseRequested() noexcept {
  wchar_t value[2] = {};
  return GetEnvironmentVariableW(L"HOLLOWMERE_INSTALLER_UI_AUTOCLOSE", value, 2) == 1 && value[0] == L'1';
}

void setTaskDialogFunctionForTesting(TaskDialogFunction function) noexcept { replacement.store(function); }

}  // namespace hm
