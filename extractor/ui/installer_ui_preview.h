#pragma once
// The installer UI preview: the progress and result windows with made-up progress, and
// (for "all") the uninstall confirmation. Changes nothing on disk.

#include "extractor/foundation/error.h"

namespace hm {

// HOLLOWMERE_INSTALLER_UI_PREVIEW set to "all" or "error".
enum class UiPreviewKind { all, error };
struct UiPreviewCommand {
  UiPreviewKind kind = UiPreviewKind::all;
};

// Runs about two seconds of steps, then the result page ("error": a failure page, which
// is still a successful run). Fails only when the confirmation's name cannot be converted.
Status runInstallerUiPreview(const UiPreviewCommand& command);

}  // namespace hm
