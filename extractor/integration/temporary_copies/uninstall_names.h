#pragma once
// Names the uninstall manager makes and checks: the legacy scheduled update task, the
// temporary copies of the extractor in the user's temporary folder (the clean-up copy,
// the registration-refresh copy made after an update, the update helper), and the
// self-deleting clean-up script with its text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "extractor/foundation/error.h"

namespace hm {

// "HollowmereUpdate_" + the first 12 bytes, in lowercase hexadecimal, of the SHA-256 of
// the identifier's bytes, one 0x00 byte and the channel's bytes (41 characters).
Result<std::string> legacyUpdateTaskName(std::string_view identifier, std::string_view channel);

// "hollowmere-uninstall-<x>.exe", <x> the value in lowercase hexadecimal without leading
// zeros.
std::string formatCleanupCopyName(std::uint64_t value);

// True for exactly "hollowmere-uninstall-" + 1 to 16 of [0-9a-f] + ".exe", case-sensitive.
bool isCleanupCopyName(std::string_view fileName) noexcept;

// True for exactly "hollowmere-uninstall-refresh-" + 32 of [0-9a-f] + ".exe",
// case-sensitive.
bool isRefreshFromUpdateCopyName(std::string_view fileName) noexcept;

// "hollowmere-update-" + `transactionId` + ".exe", the name update application runs under.
std::string formatUpdateHelperName(std::string_view transactionId);

// True for exactly "hollowmere-update-" + 32 of [0-9a-f] + ".exe", case-sensitive.
bool isUpdateHelperName(std::string_view fileName) noexcept;

// The temporary copies of the extractor, each of which ends by starting a clean-up script
// on its own file.
enum class TemporaryCopy : std::uint8_t { cleanup, refreshFromUpdate, updateHelper };

// Which temporary copy `fileName` names (exact, case-sensitive), if any.
std::optional<TemporaryCopy> temporaryCopyKind(std::string_view fileName) noexcept;

// "hollowmere-cleanup-<x>.cmd", <x> as in `formatCleanupCopyName`.
std::string formatCleanupScriptName(std::uint64_t value);

// True for exactly "hollowmere-cleanup-" + 1 to 16 of [0-9a-f] + ".cmd", case-sensitive.
bool isCleanupScriptName(std::string_view fileName) noexcept;

// The file name of the target that `scriptText` deletes, when it is exactly the script
// `composeCleanupScript` writes for a target of that name with `pingPath`; nullopt for
// any other text (a script whose writing was stopped part way, for one).
std::optional<std::string> cleanupScriptTargetName(std::string_view scriptText, std::string_view pingPath);

// The batch script, to be placed in `target`'s own folder, that deletes `target` once
// whoever holds it open has exited, waiting about a second between tries through
// `pingPath` (up to 30 tries), and then deletes itself. Lines end with LF. cmd.exe reads a
// batch file in the console's code page, so a UTF-8 folder path written into it would
// miss: the target is named as the script's own folder ("%~dp0") and its file name.
// `InvalidPath` when either path holds a line feed, a carriage return or '"', or the
// target does not end in a file name; every '%' written is doubled.
Result<std::string> composeCleanupScript(std::string_view target, std::string_view pingPath);

}  // namespace hm
