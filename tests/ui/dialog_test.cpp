// The real task dialogs in this process, answered from outside by dialog-clicker.exe: the
// uninstall confirmation's answers and the progress dialog's Close button, which works
// only once a result is shown.
#include <windows.h>

#include <commctrl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "extractor/ui/progress_dialog.h"
#include "extractor/ui/task_dialog_call_win.h"
#include "extractor/ui/uninstall_confirmation.h"
#include "tests/support/test_support.h"

namespace {

using hm::UninstallChoice;

// Dialogs are looked up by exact title, so each call needs its own, such as "Entry Confirm 412-0"
// and then "Entry Confirm 412-1".
std::wstring uniqueName(const wchar_t* tag) {
  static std::atomic<int> counter{0};
  return std::wstring(L"Entry ") + tag + L" " + std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::to_wstring(counter++);
}

// Blocks until the clicker exits. The clicker gives up on its own after 60 seconds, before the
// 120-second limit of runProgram, so a missing dialog normally shows as exit code 2 with a message
// in err.
hm::test::RunResult click(const std::wstring& title, std::vector<std::wstring> action) {
  std::vector<std::wstring> args = {L"--title", title, L"--pid", std::to_wstring(GetCurrentProcessId())};
  args.insert(args.end(), action.begin(), action.end());
  return hm::test::runProgram(hm::test::binDir() / L"dialog-clicker.exe", args);
}

// Looks once without waiting and returns null when no window matches. The process id is compared
// too, since another process may show a window with the same title.
HWND findOwnWindow(const std::wstring& title) {
  struct Search {
    const std::wstring* title;
    HWND found;
  } search{&title, nullptr};
  EnumWindows(
      [](HWND window, LPARAM parameter) -> BOOL {
        auto* s = reinterpret_cast<Search*>(parameter);
        DWORD pid = 0;
        GetWindowThreadProcessId(window, &pid);
        wchar_t text[256];
        int n = GetWindowTextW(window, text, 256);
        if (pid == GetCurrentProcessId() && std::wstring(text, n > 0 ? n : 0) == *s->title) {
          s->found = window;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// When the clicker could not answer, answer in-process so that the test fails instead of
// waiting for a dialog nobody will close.
void answerIfStillOpen(const std::wstring& title, int button) {
  // Posting does not wait for the thread that owns the dialog; the caller then waits on its
  // future.
  if (HWND window = findOwnWindow(title)) PostMessageW(window, TDM_CLICK_BUTTON, button, 0);
}

struct ConfirmationCase {
  std::vector<std::wstring> action;
  UninstallChoice expected;
};

// GoogleTest finds this overload by argument type and uses it to describe the parameter in its
// output.
void PrintTo(const ConfirmationCase& c, std::ostream* out) {
  for (const auto& a : c.action) *out << hm::test::narrow(a) << " ";
}

class Confirmation : public ::testing::TestWithParam<ConfirmationCase> {};

TEST_P(Confirmation, AnswerFollowsTheButton) {
  const std::wstring name = uniqueName(L"Confirm");
  // The confirmation blocks until it is answered, so it runs on another thread while this one runs
  // the clicker.
  auto answer = std::async(std::launch::async, [&] { return hm::confirmUninstall(name.c_str()); });
  auto clicked = click(name, GetParam().action);
  if (clicked.exitCode != 0) answerIfStillOpen(name, IDCANCEL);
  // The answer is collected before the assertion, which leaves the test on failure; by then the
  // fallback has had its chance to close the dialog.
  const UninstallChoice choice = answer.get();
  ASSERT_EQ(clicked.exitCode, 0u) << clicked.err;
  EXPECT_EQ(choice, GetParam().expected);
}

// The Enter case relies on App being the default button, and button id 2 is IDCANCEL. The clicker
// compares whole texts, so "App" does not match "App and Data".
INSTANTIATE_TEST_SUITE_P(
    Buttons, Confirmation,
    ::testing::Values(ConfirmationCase{{L"--button", L"App"}, UninstallChoice::appOnly},
                      ConfirmationCase{{L"--button", L"App and Data"}, UninstallChoice::appAndData},
                      ConfirmationCase{{L"--button", L"Cancel"}, UninstallChoice::cancel},
                      ConfirmationCase{{L"--button-id", L"2"}, UninstallChoice::cancel},
                      ConfirmationCase{{L"--close"}, UninstallChoice::cancel},
                      ConfirmationCase{{L"--key", L"enter"}, UninstallChoice::appOnly},
                      ConfirmationCase{{L"--key", L"escape"}, UninstallChoice::cancel}));

// These calls run on the test's own thread, so a dialog that did appear would block the test with
// nobody to answer it.
TEST(Confirmation, EmptyNameIsCancelWithoutADialog) {
  EXPECT_EQ(hm::confirmUninstall(L""), UninstallChoice::cancel);
  EXPECT_EQ(hm::confirmUninstall(nullptr), UninstallChoice::cancel);
}

TEST(ProgressDialog, EmptyNameGivesNoDialog) {
  EXPECT_EQ(hm::openProgressDialog(L""), nullptr);
  EXPECT_EQ(hm::openProgressDialog(nullptr), nullptr);
  // Every operation accepts the missing dialog.
  hm::setProgressDialogStatus(nullptr, L"x", true);
  hm::setProgressDialogPercent(nullptr, 5);
  hm::finishProgressDialog(nullptr, true, nullptr);
  hm::closeProgressDialog(nullptr);
}

TEST(ProgressDialog, CloseIsRefusedWhileRunningAndClosesTheResultPage) {
  // An inherited value could make the result page close by itself, before the clicker finds it.
  SetEnvironmentVariableW(L"HOLLOWMERE_INSTALLER_UI_AUTOCLOSE", nullptr);
  const std::wstring name = uniqueName(L"Progress");
  hm::ProgressDialog* dialog = hm::openProgressDialog(name.c_str());
  ASSERT_NE(dialog, nullptr);
  // The lookup does not retry, so this also requires the window to exist already when
  // openProgressDialog returns.
  HWND window = findOwnWindow(name + L" Setup");
  ASSERT_NE(window, nullptr);

  // A programmatic click on Close while the install runs leaves the dialog open.
  SendMessageW(window, TDM_CLICK_BUTTON, 200, 0);
  // SendMessageW returns only after the dialog has handled the click, so the refusal has already
  // been decided here.
  EXPECT_TRUE(IsWindow(window));
  hm::setProgressDialogStatus(dialog, L"Extracting application files...", false);
  // A value above 100 has to be tolerated as well.
  hm::setProgressDialogPercent(dialog, 250);

  // The result page waits for the user: the clicker finds Close enabled and clicks it.
  auto finished = std::async(std::launch::async, [&] { hm::finishProgressDialog(dialog, false, L"It failed."); });
  // The clicker may look before the other thread has shown the result page; waiting for an enabled
  // button bridges that gap.
  auto clicked = click(name + L" Setup", {L"--button", L"Close", L"--wait-enabled"});
  if (clicked.exitCode != 0) answerIfStillOpen(name + L" Setup", 200);
  // Finishing returns only when the result page is gone, so the window check and the later calls
  // on the dialog must come after it.
  finished.get();
  ASSERT_EQ(clicked.exitCode, 0u) << clicked.err;
  EXPECT_FALSE(IsWindow(window));

  // A second finish changes nothing and returns at once; close only frees.
  hm::finishProgressDialog(dialog, true, nullptr);
  hm::closeProgressDialog(dialog);
}

TEST(ProgressDialog, CloseWithoutFinishEndsAtOnce) {
  const std::wstring name = uniqueName(L"Unfinished");
  hm::ProgressDialog* dialog = hm::openProgressDialog(name.c_str());
  ASSERT_NE(dialog, nullptr);
  HWND window = findOwnWindow(name + L" Setup");
  hm::closeProgressDialog(dialog);
  // The window must be gone by the time the close call returns, with no result page in between.
  EXPECT_FALSE(IsWindow(window));
}

struct AutoCloseCase {
  const wchar_t* value;  // null: unset
  bool closesItself;
};

void PrintTo(const AutoCloseCase& c, std::ostream* out) {
  *out << (c.value ? hm::test::narrow(c.value) : std::string("unset"));
}

class AutoClose : public ::testing::TestWithParam<AutoCloseCase> {};

TEST_P(AutoClose, OnlyExactlyOneClosesTheResultPage) {
  // A null value removes the variable. The setting belongs to the whole process and outlives this
  // test, so it is set again for each case, before the dialog opens.
  SetEnvironmentVariableW(L"HOLLOWMERE_INSTALLER_UI_AUTOCLOSE", GetParam().value);
  const std::wstring name = uniqueName(L"AutoClose");
  hm::ProgressDialog* dialog = hm::openProgressDialog(name.c_str());
  ASSERT_NE(dialog, nullptr);
  if (GetParam().closesItself) {
    // Called directly, with no clicker running: if the page did not close itself, this call would
    // not return.
    hm::finishProgressDialog(dialog, true, L"Done.");
  } else {
    auto finished = std::async(std::launch::async, [&] { hm::finishProgressDialog(dialog, true, L"Done."); });
    // Still there, on its result page, until someone clicks Close.
    auto clicked = click(name + L" Setup", {L"--button-id", L"200", L"--wait-enabled"});
    if (clicked.exitCode != 0) answerIfStillOpen(name + L" Setup", 200);
    finished.get();
    ASSERT_EQ(clicked.exitCode, 0u) << clicked.err;
  }
  hm::closeProgressDialog(dialog);
}

// "11" begins with the accepted value, so it catches a check that compares only the first
// character.
INSTANTIATE_TEST_SUITE_P(Values, AutoClose,
                         ::testing::Values(AutoCloseCase{L"1", true}, AutoCloseCase{L"11", false},
                                           AutoCloseCase{L"yes", false}, AutoCloseCase{nullptr, false}));

// A task dialog call that fails, or (as under Wine without a graphics driver) reports
// success without ever creating the window: the opener must not wait forever, and the
// confirmation must never answer anything but cancel.
struct DialogFailureCase {
  HRESULT result;
  // The button id the fake reports, even alongside a failure result.
  int pressed;
  const char* what;
};

void PrintTo(const DialogFailureCase& c, std::ostream* out) { *out << c.what; }

// The replacement is a plain function with no context argument, so the current case reaches it
// through this global.
DialogFailureCase activeFailure{};

// Stands in for the task dialog call: it creates no window and never invokes the callback in the
// configuration, so code waiting for either has to notice the return instead.
HRESULT WINAPI failingTaskDialog(const TASKDIALOGCONFIG*, int* button, int*, BOOL*) {
  if (button != nullptr) *button = activeFailure.pressed;
  return activeFailure.result;
}

class DialogFailure : public ::testing::TestWithParam<DialogFailureCase> {
 protected:
  void SetUp() override {
    activeFailure = GetParam();
    hm::setTaskDialogFunctionForTesting(failingTaskDialog);
  }
  // Without this reset the fake would stay installed and later tests in the process would get no
  // real dialogs.
  void TearDown() override { hm::setTaskDialogFunctionForTesting(nullptr); }
};

TEST_P(DialogFailure, OpenGivesNullAndConfirmationGivesCancel) {
  EXPECT_EQ(hm::openProgressDialog(L"Failing App"), nullptr);
  EXPECT_EQ(hm::confirmUninstall(L"Failing App"), UninstallChoice::cancel);
}

// The first two cases pair a failure with the ids of App (100) and App and Data (101), so trusting
// the button without checking the result would give an uninstall answer. The last succeeds with id
// 0, which belongs to no button.
INSTANTIATE_TEST_SUITE_P(Calls, DialogFailure,
                         ::testing::Values(DialogFailureCase{E_FAIL, 100, "failed-after-App"},
                                           DialogFailureCase{E_OUTOFMEMORY, 101, "out-of-memory"},
                                           DialogFailureCase{S_OK, 0, "no-window"}));

}  // namespace
