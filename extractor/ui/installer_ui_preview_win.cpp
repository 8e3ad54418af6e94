#include "extractor/ui/installer_ui_preview.h"

#include <windows.h>

#include <new>

#include "extractor/foundation/wide_text.h"
#include "extractor/ui/builtin_identities.h"
#include "extractor/ui/progress_window.h"
#include "extractor/ui/uninstall_confirmation.h"

namespace hm {
namespace {

constexpr DWORD kStepPauseMs = 80;

void countedSteps(ProgressWindow& window, InstallStep step) {
  for (std::uint64_t done = 0; done <= 100; done += 10) {
    reportInstallStep(window, step, done, 100);
    Sleep(kStepPauseMs);
  }
}

}  // namespace

Status runInstallerUiPreview(const UiPreviewCommand& command) {
  ProgressWindow window = openProgressWindow(kPreviewIdentity.name, kPreviewIdentity.showProgress);
  reportInstallStep(window, InstallStep::preparing);
  Sleep(kStepPauseMs);
  countedSteps(window, InstallStep::decompressing);
  countedSteps(window, InstallStep::extracting);
  reportInstallStep(window, InstallStep::installing);
  Sleep(kStepPauseMs);
  reportInstallStep(window, InstallStep::integrating);
  Sleep(kStepPauseMs);

  if (command.kind == UiPreviewKind::error) {
    finishProgressWindow(window, false, "Preview of an installation failure. No files were changed.");
    closeProgressWindow(window);
    return {};
  }
  finishProgressWindow(window, true, "Preview completed. No application was installed.");
  Status outcome;
  try {
    auto name = toWide(kPreviewIdentity.name);
    if (name) {
      previewUninstallConfirmation(name->c_str());
    } else {
      outcome = fail(name.error());
    }
  } catch (const std::bad_alloc&) {
    outcome = fail(Error::OutOfMemory);
  }
  closeProgressWindow(window);
  return outcome;
}

}  // namespace hm
