#pragma once
// The modal uninstall confirmation: a task dialog on the calling thread that asks whether
// to remove the application alone, the application and its data, or nothing. Every
// failure answers cancel, so a failure never removes anything.
//
// Dialog shape (what tests and the dialog-clicker rely on): window title = the name
// itself; main instruction "Uninstall <name>?"; buttons 100 "App" (default, Enter),
// 101 "App and Data", 2 "Cancel"; Escape and the close box answer cancel.

namespace hm {

enum class UninstallChoice : int { cancel = 0, appOnly = 1, appAndData = 2 };

// Shows the dialog with `content` below the main instruction. A null or empty name gives
// cancel without showing anything.
UninstallChoice showUninstallConfirmation(const wchar_t* appName, const wchar_t* content) noexcept;

// The real question, content "The application will be removed.".
UninstallChoice confirmUninstall(const wchar_t* appName) noexcept;

// The page that ends an interactive uninstall that failed, in the confirmation's style:
// window title = the name; main instruction "<name> could not be uninstalled"; content
// naming the error; one button 200 "Close". Modal on the calling thread. A null or empty
// name shows "Application". HOLLOWMERE_INSTALLER_UI_AUTOCLOSE exactly "1" closes it at
// once, as it does the installer's result page.
void showUninstallFailure(const wchar_t* appName, const wchar_t* errorName) noexcept;

// The installer UI preview's version, content "UI preview only; no files will be removed.".
UninstallChoice previewUninstallConfirmation(const wchar_t* appName) noexcept;

}  // namespace hm
