#pragma once
// The installer's native progress dialog: a task dialog with a progress bar and one
// "Close" button (id 200), running on a user-interface thread of its own and driven from
// one controlling thread through window messages. Every operation accepts null and then
// does nothing.
//
// Dialog shape: window title "<name> Setup"; main instruction "Installing <name>"; Close
// is disabled until the dialog is finished. HOLLOWMERE_INSTALLER_UI_AUTOCLOSE exactly "1"
// (read from the live process environment) closes a finished dialog at once and keeps it
// from taking the foreground.

#include <cstdint>

namespace hm {

struct ProgressDialog;

// Starts the dialog's thread and returns once the window exists; null when the name is
// null or empty or the dialog could not be created (the caller goes on without one).
ProgressDialog* openProgressDialog(const wchar_t* appName) noexcept;

// Sets the content text and switches between the marquee and a 0..100 bar. Ignored for a
// null or empty text and once the dialog was finished or closed.
void setProgressDialogStatus(ProgressDialog* dialog, const wchar_t* text, bool marquee) noexcept;

// Shows min(percent, 100) on a normal bar. Ignored once the dialog was finished or closed.
void setProgressDialogPercent(ProgressDialog* dialog, std::uint32_t percent) noexcept;

// Shows the result page once (a null or empty text gets the default text), enables Close
// and returns when the dialog's thread has ended (the user closed it, or auto-close did).
// The dialog still has to be released with closeProgressDialog.
void finishProgressDialog(ProgressDialog* dialog, bool success, const wchar_t* text) noexcept;

// Closes an unfinished dialog without a result page, waits for its thread and frees it.
void closeProgressDialog(ProgressDialog* dialog) noexcept;

}  // namespace hm
