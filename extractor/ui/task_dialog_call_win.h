#pragma once
// The one place the installer's dialogs call TaskDialogIndirect, so that tests can make
// the call fail (under Wine it always reports success) and reach the dialogs' failure
// paths. Product code never replaces it.

#include <windows.h>

#include <commctrl.h>

namespace hm {

using TaskDialogFunction = HRESULT(WINAPI*)(const TASKDIALOGCONFIG* config, int* button, int* radioButton,
                                            BOOL* verificationChecked);

// TaskDialogIndirect, or the function installed for a test.
HRESULT callTaskDialog(const TASKDIALOGCONFIG* config, int* button) noexcept;

// Whether HOLLOWMERE_INSTALLER_UI_AUTOCLOSE (read from the live process environment) is
// exactly "1": result pages then close themselves at once, for unattended runs.
bool dialogAutoCloseRequested() noexcept;

// Installs `function` for every later dialog; null restores TaskDialogIndirect.
void setTaskDialogFunctionForTesting(TaskDialogFunction function) noexcept;

}  // namespace hm
