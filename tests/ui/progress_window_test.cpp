// The progress window behind a fake dialog: which percent each step and count shows, that
// nothing is sent when nothing visible changed, and that the result is shown once.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "extractor/ui/progress_window.h"
#include "tests/support/test_support.h"

namespace {

using hm::InstallStep;
using hm::StepDisplay;

// Every call the window makes, in order, as text: "open <name>", "status <text> marquee",
// "status <text> bar", "percent N", "finish ok|fail <text>", "close", "line <text>",
// "failure-shown".
struct Recorder {
  std::vector<std::string> calls;
  // Makes openDialog return null; the attempt is still recorded as "open".
  bool dialogsFail = false;
};

// Records calls in the order they arrive. The destructor adds "close", so that entry marks the
// moment the window gives up ownership of the dialog. The Recorder is held by reference and must
// outlive both the dialog and the window, which is why the tests declare it first.
class FakeDialog final : public hm::ProgressDialogControl {
 public:
  explicit FakeDialog(Recorder& r) : r_(r) {}
  ~FakeDialog() override { r_.calls.push_back("close"); }
  void setStatus(const std::wstring& text, bool marquee) override {
    r_.calls.push_back("status " + hm::test::narrow(text) + (marquee ? " marquee" : " bar"));
  }
  void setPercent(std::uint32_t percent) override { r_.calls.push_back("percent " + std::to_string(percent)); }
  void finish(bool success, const std::wstring& text) override {
    r_.calls.push_back(std::string("finish ") + (success ? "ok " : "fail ") + hm::test::narrow(text));
  }

 private:
  Recorder& r_;
};

class FakeHost final : public hm::ProgressWindowHost {
 public:
  explicit FakeHost(Recorder& r) : r_(r) {}
  std::unique_ptr<hm::ProgressDialogControl> openDialog(const std::wstring& appName) override {
    r_.calls.push_back("open " + hm::test::narrow(appName));
    // Tested after the "open" entry is recorded, so a failed attempt still shows up in the
    // expected calls.
    if (r_.dialogsFail) return nullptr;
    return std::make_unique<FakeDialog>(r_);
  }
  void writeLine(std::string_view line) override { r_.calls.push_back("line " + std::string(line)); }
  void markFailureShown() override { r_.calls.push_back("failure-shown"); }

 private:
  Recorder& r_;
};

// An empty done or total means the count is unknown, which differs from zero: 0 of 100 gives a
// percent, an unknown count in a running step gives a marquee.
struct PercentCase {
  InstallStep step;
  std::optional<std::uint64_t> done;
  std::optional<std::uint64_t> total;
  StepDisplay expected;
};

void PrintTo(const PercentCase& c, std::ostream* out) {
  *out << hm::installStepText(c.step) << " " << (c.done ? std::to_string(*c.done) : "-") << "/"
       << (c.total ? std::to_string(*c.total) : "-");
}

class PercentTable : public ::testing::TestWithParam<PercentCase> {};

TEST_P(PercentTable, StepAndCountsGivePercentOrMarquee) {
  const PercentCase& c = GetParam();
  // In the failure message a missing count prints as the largest 64-bit value, so it looks the
  // same there as a real kMax; the parameter printed by PrintTo shows "-" instead.
  EXPECT_EQ(hm::displayForInstallStep(c.step, c.done, c.total), c.expected)
      << "step " << static_cast<int>(c.step) << " done " << c.done.value_or(~0ull) << " total "
      << c.total.value_or(~0ull);
}

constexpr std::uint64_t kMax = ~0ull;
// No percent and a moving bar: the display when progress cannot be measured.
const StepDisplay kMarquee{std::nullopt, true};

// Each running step owns a band: preparing 0 to 5, decompressing 5 to 45, extracting 45 to 70,
// installing 70 to 90, integrating 90 to 99. The share done is scaled into the band and rounded
// down: extracting 10 of 100 is 45 + 2.5, shown as 47. A count above its total stops at the band's
// end, and a total of zero gives a marquee. Completed is 100 whatever the counts; failed has no
// percent, and usable counts only turn its marquee off.
INSTANTIATE_TEST_SUITE_P(
    Bands, PercentTable,
    ::testing::Values(
        PercentCase{InstallStep::preparing, 0, 100, {0u, false}},
        PercentCase{InstallStep::preparing, 100, 100, {5u, false}},
        PercentCase{InstallStep::decompressing, 0, 100, {5u, false}},
        PercentCase{InstallStep::decompressing, 10, 100, {9u, false}},
        PercentCase{InstallStep::decompressing, 100, 100, {45u, false}},
        PercentCase{InstallStep::decompressing, 150, 100, {45u, false}},
        PercentCase{InstallStep::decompressing, 10, 0, kMarquee},
        PercentCase{InstallStep::decompressing, std::nullopt, 100, kMarquee},
        PercentCase{InstallStep::decompressing, 10, std::nullopt, kMarquee},
        PercentCase{InstallStep::extracting, 0, 100, {45u, false}},
        PercentCase{InstallStep::extracting, 10, 100, {47u, false}},
        PercentCase{InstallStep::extracting, 20, 100, {50u, false}},
        PercentCase{InstallStep::extracting, 100, 100, {70u, false}},
        PercentCase{InstallStep::installing, 1, 2, {80u, false}},
        PercentCase{InstallStep::integrating, 1, 3, {93u, false}},
        PercentCase{InstallStep::integrating, 3, 3, {99u, false}},
        // Counts near the 64-bit limit must not overflow into a wrong or wrapped percent.
        PercentCase{InstallStep::decompressing, kMax - 1, kMax, {44u, false}},
        PercentCase{InstallStep::decompressing, kMax, kMax, {45u, false}},
        PercentCase{InstallStep::installing, kMax, 3, {90u, false}},
        PercentCase{InstallStep::completed, std::nullopt, std::nullopt, {100u, false}},
        PercentCase{InstallStep::completed, 1, 10, {100u, false}},
        PercentCase{InstallStep::failed, std::nullopt, std::nullopt, kMarquee},
        PercentCase{InstallStep::failed, 1, 10, {std::nullopt, false}},
        PercentCase{InstallStep::failed, 1, 0, kMarquee}));

// The expected list shows the order within one report: status if text or bar style changed, then
// percent, then the console line. The line appears only with a new step text, so the step to 13
// percent adds no line.
TEST(ProgressWindow, SendsOnlyWhatChanged) {
  Recorder r;
  FakeHost host(r);
  // Opening already reports the preparing step without counts, which accounts for the first three
  // recorded calls.
  hm::ProgressWindow window = hm::openProgressWindow("Example App", true, host);
  EXPECT_TRUE(window.hasDialog());
  hm::reportInstallStep(window, InstallStep::preparing);  // same as open's report
  hm::reportInstallStep(window, InstallStep::decompressing, 10, 100);
  hm::reportInstallStep(window, InstallStep::decompressing, 10, 100);  // repeat: nothing
  // 11 of 100 gives 5 + 4.4, which rounds down to the 9 already shown.
  hm::reportInstallStep(window, InstallStep::decompressing, 11, 100);  // 9 % again: nothing
  hm::reportInstallStep(window, InstallStep::decompressing, 20, 100);
  hm::reportInstallStep(window, InstallStep::decompressing, 100, 100);
  // The percent is sent again although it is still 45, because it follows a new status; only
  // repeats under an unchanged status are dropped.
  hm::reportInstallStep(window, InstallStep::extracting, 0, 100);      // new text, still 45 %
  // Without counts there is no percent to send, so the status switches the bar to a marquee and no
  // "percent" entry follows.
  hm::reportInstallStep(window, InstallStep::installing);              // back to a marquee
  hm::reportInstallStep(window, InstallStep::installing);
  EXPECT_EQ(r.calls, (std::vector<std::string>{
                         "open Example App",
                         "status Preparing installation... marquee",
                         "line Preparing installation...",
                         "status Decompressing application... bar",
                         "percent 9",
                         "line Decompressing application...",
                         "percent 13",
                         "percent 45",
                         "status Extracting application files... bar",
                         "percent 45",
                         "line Extracting application files...",
                         "status Installing application files... marquee",
                         "line Installing application files...",
                     }));
}

TEST(ProgressWindow, FinishesOnceAndOnlyAFailureIsRecorded) {
  Recorder r;
  FakeHost host(r);
  hm::ProgressWindow window = hm::openProgressWindow("App", true, host);
  // Drops the entries made by opening, so the list below covers only finishing and closing.
  r.calls.clear();
  hm::finishProgressWindow(window, true, "Done.");
  // Disagrees with the first call on both result and text, so any trace of it would show up in the
  // list.
  hm::finishProgressWindow(window, false, "Second call.");
  hm::closeProgressWindow(window);
  hm::closeProgressWindow(window);
  // Finishing first reports the completed step, which brings the bar to 100, and only then hands
  // the caller's text to the dialog. A success leaves no "failure-shown", and the second close
  // adds no second "close".
  EXPECT_EQ(r.calls, (std::vector<std::string>{
                         "status Installation completed successfully. bar",
                         "percent 100",
                         "line Installation completed successfully.",
                         "finish ok Done.",
                         "close",
                     }));
  // The finished state outlives the dialog: closing releases the dialog but does not reset the
  // result.
  EXPECT_TRUE(window.finished());
  EXPECT_FALSE(window.hasDialog());
}

// Passing false for progress means openDialog is not called at all while the install goes well.
// The inner scopes destroy each window before the calls are compared, so whatever its destructor
// does is part of the list.
TEST(ProgressWindow, WithoutProgressOnlyConsoleLinesUntilAFailureOpensItsPage) {
  Recorder r;
  FakeHost host(r);
  {
    hm::ProgressWindow window = hm::openProgressWindow("Quiet App", false, host);
    hm::reportInstallStep(window, InstallStep::extracting);
    hm::finishProgressWindow(window, true, "ok");
  }
  EXPECT_EQ(r.calls, (std::vector<std::string>{
                         "line Preparing installation...",
                         "line Extracting application files...",
                         "line Installation completed successfully.",
                     }));

  r.calls.clear();
  {
    hm::ProgressWindow window = hm::openProgressWindow("Quiet App", false, host);
    hm::finishProgressWindow(window, false, "The application could not be installed.");
  }
  // The failure is marked before the dialog is opened, and the console gets the full message
  // before the shorter step text. The failed step has no counts here, hence the marquee. Nothing
  // calls closeProgressWindow, so the final "close" comes from the window's destruction.
  EXPECT_EQ(r.calls, (std::vector<std::string>{
                         "line Preparing installation...",
                         "failure-shown",
                         "open Quiet App",
                         "line Installation failed: The application could not be installed.",
                         "status Installation failed. marquee",
                         "line Installation failed.",
                         "finish fail The application could not be installed.",
                         "close",
                     }));
}

TEST(ProgressWindow, DialogThatCannotOpenFallsBackToConsole) {
  Recorder r;
  // Has to be set before the window is opened, since the first attempt happens inside
  // openProgressWindow.
  r.dialogsFail = true;
  FakeHost host(r);
  hm::ProgressWindow window = hm::openProgressWindow("Broken App", true, host);
  EXPECT_FALSE(window.hasDialog());
  hm::finishProgressWindow(window, false, "bad");
  // After the failed first attempt the console gets a heading with the application's name, which
  // it does not get when a dialog opens. The failure tries the dialog once more; when that fails
  // too, the message still reaches the console, and there is no "finish" or "close" because no
  // dialog ever existed.
  EXPECT_EQ(r.calls, (std::vector<std::string>{
                         "open Broken App",
                         "line \nInstalling Broken App...",
                         "line Preparing installation...",
                         "failure-shown",
                         "open Broken App",
                         "line Installation failed: bad",
                         "line Installation failed.",
                     }));
}

TEST(ProgressWindow, UnconvertibleResultTextStillFinishesTheDialog) {
  Recorder r;
  FakeHost host(r);
  hm::ProgressWindow window = hm::openProgressWindow("App", true, host);
  // The byte 0xFF can never occur in valid UTF-8, so this text has no wide form to give to the
  // dialog.
  hm::finishProgressWindow(window, false, "bad \xff byte");
  // Guards the index below: with no calls, size() - 1 would wrap around to a huge value.
  ASSERT_FALSE(r.calls.empty());
  // The text after "fail " is empty: the dialog still gets its result, only without the message.
  // "finish" is the last entry because the window is still alive here and has not yet released the
  // dialog.
  EXPECT_EQ(r.calls[r.calls.size() - 1], "finish fail ");
}

}  // namespace
