/*
 * Reduces install step reports to visible changes and passes them to a dialog and to console
 * lines, both reached through a ProgressWindowHost. reportInstallStep works out the display,
 * compares it with what was last shown and remembers it only after sending it. Opening and
 * finishing a window report their steps through the same path. The native classes at the top
 * connect this to the task dialog, with ownership held by a unique_ptr, and one atomic flag
 * records a failure for the whole process.
 */
#include "extractor/ui/progress_window.h"

#include <atomic>
#include <new>

#include "extractor/foundation/diagnostics.h"
#include "extractor/foundation/wide_text.h"
#include "extractor/ui/progress_dialog.h"

namespace hm {
namespace {

struct PercentBand {
  std::uint32_t start;
  std::uint32_t end;
};

// Each band starts where the one before it ends, so counted steps taken in order never move the
// bar back. Integrating stops at 99, which leaves 100 to completed. The default is not reached
// from displayForInstallStep, which handles completed and failed before asking for a band.
PercentBand bandOf(InstallStep step) noexcept {
  switch (step) {
    case InstallStep::preparing: return {0, 5};
    case InstallStep::decompressing: return {5, 45};
    case InstallStep::extracting: return {45, 70};
    case InstallStep::installing: return {70, 90};
    case InstallStep::integrating: return {90, 99};
    default: return {100, 100};
  }
}

std::atomic<bool> failureShownFlag{false};

// The real dialog; destroying it closes and frees the dialog.
class NativeProgressDialog final : public ProgressDialogControl {
 public:
  explicit NativeProgressDialog(ProgressDialog* dialog) noexcept : dialog_(dialog) {}
  ~NativeProgressDialog() override { closeProgressDialog(dialog_); }
  void setStatus(const std::wstring& text, bool marquee) override {
    setProgressDialogStatus(dialog_, text.c_str(), marquee);
  }
  void setPercent(std::uint32_t percent) override { setProgressDialogPercent(dialog_, percent); }
  void finish(bool success, const std::wstring& text) override {
    finishProgressDialog(dialog_, success, text.c_str());
  }

 private:
  // Owned, and not null when made by openDialog, which returns before building the wrapper if
  // there is no dialog.
  ProgressDialog* dialog_;
};

class NativeProgressWindowHost final : public ProgressWindowHost {
 public:
  std::unique_ptr<ProgressDialogControl> openDialog(const std::wstring& appName) override {
    ProgressDialog* dialog = openProgressDialog(appName.c_str());
    if (dialog == nullptr) return nullptr;
    auto* control = new (std::nothrow) NativeProgressDialog(dialog);
    // Without a wrapper nothing would own the open dialog, so it is closed here and the caller
    // gets null.
    if (control == nullptr) closeProgressDialog(dialog);
    return std::unique_ptr<ProgressDialogControl>(control);
  }
  void writeLine(std::string_view line) override { writeDiagnosticLine(line); }
  void markFailureShown() override { failureShownFlag.store(true); }
};

// Null means either that the name could not be converted or that the host had no dialog; callers
// treat both alike. They also catch std::bad_alloc.
std::unique_ptr<ProgressDialogControl> openDialogFor(ProgressWindowHost& host, std::string_view appName) {
  auto wide = toWide(appName);
  if (!wide) return nullptr;
  return host.openDialog(*wide);
}

}  // namespace

std::string_view installStepText(InstallStep step) noexcept {
  switch (step) {
    case InstallStep::preparing: return "Preparing installation...";
    case InstallStep::decompressing: return "Decompressing application...";
    case InstallStep::extracting: return "Extracting application files...";
    case InstallStep::installing: return "Installing application files...";
    case InstallStep::integrating: return "Creating shortcuts and integration...";
    case InstallStep::completed: return "Installation completed successfully.";
    case InstallStep::failed: return "Installation failed.";
  }
  // Reached only for a value outside the enumeration.
  return "Installation failed.";
}

StepDisplay displayForInstallStep(InstallStep step, std::optional<std::uint64_t> done,
                                  std::optional<std::uint64_t> total) noexcept {
  // A total of zero counts as no count at all, which also keeps the division below from dividing
  // by zero.
  const bool counted = done.has_value() && total.has_value() && *total > 0;
  if (step == InstallStep::completed) return {100u, false};
  // A failure with counts stops the marquee; one without them keeps it until the result page
  // replaces it.
  if (step == InstallStep::failed) return {std::nullopt, !counted};
  if (!counted) return {std::nullopt, true};
  const PercentBand band = bandOf(step);
  const std::uint64_t capped = *done < *total ? *done : *total;
  // 128 bits: (end - start) x done cannot overflow for any 64-bit count.
  __extension__ using Wide = unsigned __int128;
  const Wide span = static_cast<Wide>(band.end - band.start) * capped;
  // Extracting 1 of 3 gives 45 + 25 x 1 / 3 = 45 + 8 = 53. A done of 5 of 3 is capped to 3 and
  // gives 70.
  return {band.start + static_cast<std::uint32_t>(span / *total), false};
}

ProgressWindowHost& nativeProgressWindowHost() noexcept {
  // Built on first use and kept until the process exits, so windows can hold a plain pointer to
  // it.
  static NativeProgressWindowHost host;
  return host;
}

bool installFailureShown() noexcept { return failureShownFlag.load(); }

ProgressWindow openProgressWindow(std::string_view appName, bool showProgress,
                                  ProgressWindowHost& host) noexcept {
  ProgressWindow window(host);
  try {
    // Kept because a failure may have to open a dialog under this name later, even when none is
    // wanted now.
    window.appName_.assign(appName);
    if (showProgress) {
      window.dialog_ = openDialogFor(host, appName);
      if (!window.dialog_) {
        std::string line = "\nInstalling ";
        line.append(appName);
        line.append("...");
        host.writeLine(line);
      }
    }
  } catch (const std::bad_alloc&) {
    // Without memory for the name the window still reports steps on the console.
  }
  // Nothing has been shown yet, so this first report always counts as a change.
  reportInstallStep(window, InstallStep::preparing);
  return window;
}

ProgressWindow openProgressWindow(std::string_view appName, bool showProgress) noexcept {
  return openProgressWindow(appName, showProgress, nativeProgressWindowHost());
}

void reportInstallStep(ProgressWindow& window, InstallStep step, std::optional<std::uint64_t> done,
                       std::optional<std::uint64_t> total) noexcept {
  window.step_ = step;
  window.done_ = done;
  window.total_ = total;

  const bool stepChanged = !window.lastStepShown_ || *window.lastStepShown_ != step;
  const StepDisplay display = displayForInstallStep(step, done, total);
  const auto& lastPercent = window.lastPercentShown_;
  // The values are compared only when both exist: if the first test finds no difference and the
  // new percent is set, the last one is set too.
  const bool percentChanged = (display.percent.has_value() != lastPercent.has_value()) ||
                              (display.percent && *display.percent != *lastPercent);
  const bool marqueeChanged = !window.lastMarqueeShown_ || *window.lastMarqueeShown_ != display.marquee;
  // Extracting with a total of 1,000,000 stays at 45 percent until done reaches 40,000, so the
  // reports in between send nothing.
  if (!stepChanged && !percentChanged && !marqueeChanged) return;

  try {
    if (window.dialog_) {
      // setStatus also selects the bar's mode, so a marquee change sends the text again even
      // within one step.
      if (stepChanged || marqueeChanged) {
        auto text = toWide(installStepText(step));
        // Leaves before the last-shown values are updated, so the next report tries again.
        if (!text) return;
        window.dialog_->setStatus(*text, display.marquee);
      }
      if (display.percent && !display.marquee) window.dialog_->setPercent(*display.percent);
    }
    if (stepChanged) window.host_->writeLine(installStepText(step));
  } catch (const std::bad_alloc&) {
    return;
  }
  // Recorded only after everything was sent; had it been done earlier, a report lost to an
  // allocation failure would pass for shown.
  window.lastStepShown_ = step;
  window.lastPercentShown_ = display.percent;
  window.lastMarqueeShown_ = display.marquee;
}

void finishProgressWindow(ProgressWindow& window, bool success, std::string_view text) noexcept {
  if (window.finished_) return;
  // Set before any work, so a second call returns at once whatever happens below.
  window.finished_ = true;

  if (success) {
    reportInstallStep(window, InstallStep::completed);
  } else {
    window.host_->markFailureShown();
    try {
      // Covers both a window opened without progress and one whose dialog could not be created at
      // first.
      if (!window.dialog_) window.dialog_ = openDialogFor(*window.host_, window.appName_);
      std::string line = "Installation failed: ";
      line.append(text);
      window.host_->writeLine(line);
    } catch (const std::bad_alloc&) {
    }
    reportInstallStep(window, InstallStep::failed);
  }

  if (!window.dialog_) return;
  std::wstring wideText;
  try {
    if (auto converted = toWide(text)) wideText = std::move(*converted);
  } catch (const std::bad_alloc&) {
  }
  // A text that cannot be converted still gets a result page: the dialog's default text
  // for that outcome, rather than a window that never says how the install ended.
  window.dialog_->finish(success, wideText);
}

// Resetting runs the control's destructor, which closes the native dialog and waits for its
// thread. A second call finds null and does nothing.
void closeProgressWindow(ProgressWindow& window) noexcept { window.dialog_.reset(); }

}  // namespace hm
