#pragma once
// The installer's view of its own progress: install steps with optional counts become a
// status text, a percent or a marquee in the native progress dialog, and one line on
// standard error per new step. Works without a dialog too. The result (success or
// failure) is shown once per window, and a shown failure is recorded process-wide so that
// program entry never shows a second failure page.
//
// Typical use by an install:
//   ProgressWindow window = openProgressWindow(metadata.name, metadata.showProgress);
//   reportInstallStep(window, InstallStep::extracting);
//   ...
//   finishProgressWindow(window, /*success=*/false, "The application could not be installed.");
//   closeProgressWindow(window);   // also done by the destructor
// None of these returns an error: failures inside degrade to console lines.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace hm {

enum class InstallStep : std::uint8_t {
  preparing = 0,      // "Preparing installation..."
  decompressing = 1,  // "Decompressing application..."
  extracting = 2,     // "Extracting application files..."
  installing = 3,     // "Installing application files..."
  integrating = 4,    // "Creating shortcuts and integration..."
  completed = 5,      // "Installation completed successfully."
  failed = 6,         // "Installation failed."
};

// The fixed status text of a step, shown in the dialog and written to standard error.
std::string_view installStepText(InstallStep step) noexcept;

// What a report shows: a whole percent, or none; and whether the bar runs as a marquee.
struct StepDisplay {
  std::optional<std::uint32_t> percent;
  bool marquee = true;
  friend bool operator==(const StepDisplay&, const StepDisplay&) = default;
};

// The percent and marquee state of a step with its counts. Steps with counts map done of
// total (done capped at total) into their band, rounded down: preparing 0-5,
// decompressing 5-45, extracting 45-70, installing 70-90, integrating 90-99. completed is
// always 100; failed never shows a percent.
StepDisplay displayForInstallStep(InstallStep step, std::optional<std::uint64_t> done,
                                  std::optional<std::uint64_t> total) noexcept;

// The native dialog as the progress window drives it; a fake stands in for it in tests.
// Destroying it closes the dialog (without a result page if it was not finished).
class ProgressDialogControl {
 public:
  virtual ~ProgressDialogControl() = default;
  virtual void setStatus(const std::wstring& text, bool marquee) = 0;
  virtual void setPercent(std::uint32_t percent) = 0;
  // Shows the result page; returns when the dialog has gone.
  virtual void finish(bool success, const std::wstring& text) = 0;
};

// Where a progress window gets its dialog, writes its console lines and records a shown
// failure. nativeProgressWindowHost() is the real one.
class ProgressWindowHost {
 public:
  virtual ~ProgressWindowHost() = default;
  // Null when no dialog could be created.
  virtual std::unique_ptr<ProgressDialogControl> openDialog(const std::wstring& appName) = 0;
  virtual void writeLine(std::string_view line) = 0;
  virtual void markFailureShown() = 0;
};

ProgressWindowHost& nativeProgressWindowHost() noexcept;

// True once any progress window of this process has shown a failure page. Never reset.
bool installFailureShown() noexcept;

class ProgressWindow {
 public:
  ProgressWindow(ProgressWindow&&) noexcept = default;
  ProgressWindow& operator=(ProgressWindow&&) noexcept = default;
  ProgressWindow(const ProgressWindow&) = delete;
  ProgressWindow& operator=(const ProgressWindow&) = delete;
  ~ProgressWindow() = default;  // the dialog, if still open, closes with it

  bool hasDialog() const noexcept { return dialog_ != nullptr; }
  bool finished() const noexcept { return finished_; }

 private:
  explicit ProgressWindow(ProgressWindowHost& host) noexcept : host_(&host) {}

  ProgressWindowHost* host_;
  std::string appName_;
  std::unique_ptr<ProgressDialogControl> dialog_;
  std::optional<std::uint64_t> done_;
  std::optional<std::uint64_t> total_;
  InstallStep step_ = InstallStep::preparing;
  std::optional<InstallStep> lastStepShown_;
  std::optional<std::uint32_t> lastPercentShown_;
  std::optional<bool> lastMarqueeShown_;
  bool finished_ = false;

  friend ProgressWindow openProgressWindow(std::string_view, bool, ProgressWindowHost&) noexcept;
  friend void reportInstallStep(ProgressWindow&, InstallStep, std::optional<std::uint64_t>,
                                std::optional<std::uint64_t>) noexcept;
  friend void finishProgressWindow(ProgressWindow&, bool, std::string_view) noexcept;
  friend void closeProgressWindow(ProgressWindow&) noexcept;
};

// Opens the window for an application (the dialog only when showProgress is true; when it
// cannot be created the window writes "Installing <name>..." and goes on without one),
// then reports preparing.
ProgressWindow openProgressWindow(std::string_view appName, bool showProgress,
                                  ProgressWindowHost& host) noexcept;
ProgressWindow openProgressWindow(std::string_view appName, bool showProgress) noexcept;

// Shows a step with optional counts; sends nothing when nothing visible changed.
void reportInstallStep(ProgressWindow& window, InstallStep step,
                       std::optional<std::uint64_t> done = std::nullopt,
                       std::optional<std::uint64_t> total = std::nullopt) noexcept;

// Shows the result once (later calls do nothing) and returns when the dialog has gone.
// A failure opens a dialog for its page even when showProgress was false, and writes
// "Installation failed: <text>".
void finishProgressWindow(ProgressWindow& window, bool success, std::string_view text) noexcept;

// Closes the dialog if one is open (an unfinished one without a result page).
void closeProgressWindow(ProgressWindow& window) noexcept;

}  // namespace hm
