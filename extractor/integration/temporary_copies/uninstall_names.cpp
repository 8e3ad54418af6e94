#include "extractor/integration/temporary_copies/uninstall_names.h"

#include <cinttypes>
#include <cstdio>
#include <span>

#include "extractor/foundation/input_byte_rules.h"
#include "extractor/foundation/path_rules.h"
#include "extractor/foundation/sha256.h"

namespace hm {
namespace {

constexpr std::string_view kCleanupCopyPrefix = "hollowmere-uninstall-";
constexpr std::string_view kRefreshCopyPrefix = "hollowmere-uninstall-refresh-";
constexpr std::string_view kCleanupScriptPrefix = "hollowmere-cleanup-";
constexpr std::string_view kUpdateHelperPrefix = "hollowmere-update-";
constexpr std::string_view kExeSuffix = ".exe";
constexpr std::string_view kCmdSuffix = ".cmd";
// The line of the clean-up script that names its target, around the target's file name.
constexpr std::string_view kTargetLineStart = "del /f /q \"%~dp0";
constexpr std::string_view kTargetLineEnd = "\" >nul 2>&1";

bool hasHexMiddle(std::string_view name, std::string_view prefix, std::size_t minDigits,
                  std::size_t maxDigits, std::string_view suffix = kExeSuffix) noexcept {
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  if (name.size() < prefix.size() + suffix.size()) return false;
  std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  return digits.size() >= minDigits && digits.size() <= maxDigits && isLowerHex(digits, digits.size());
}

// Refuses what would end a quoted batch argument or a line, and doubles '%' so that cmd
// does not expand anything inside the path.
Result<std::string> batchQuotedPath(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 8);
  for (char c : path) {
    if (c == '\n' || c == '\r' || c == '"') return fail(Error::InvalidPath);
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  return out;
}

}  // namespace

Result<std::string> legacyUpdateTaskName(std::string_view identifier, std::string_view channel) {
  std::string material;
  material.reserve(identifier.size() + 1 + channel.size());
  material.append(identifier);
  material.push_back('\0');
  material.append(channel);
  HM_TRY_ASSIGN(auto digest, sha256(std::as_bytes(std::span<const char>(material.data(), material.size()))));
  return "HollowmereUpdate_" + toLowerHex(std::span<const std::uint8_t>(digest.data(), 12));
}

std::string formatCleanupCopyName(std::uint64_t value) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "hollowmere-uninstall-%" PRIx64 ".exe", value);
  return buffer;
}

bool isCleanupCopyName(std::string_view fileName) noexcept {
  return hasHexMiddle(fileName, kCleanupCopyPrefix, 1, 16);
}

bool isRefreshFromUpdateCopyName(std::string_view fileName) noexcept {
  return hasHexMiddle(fileName, kRefreshCopyPrefix, 32, 32);
}

std::string formatUpdateHelperName(std::string_view transactionId) {
  std::string name(kUpdateHelperPrefix);
  name += transactionId;
  name += kExeSuffix;
  return name;
}

bool isUpdateHelperName(std::string_view fileName) noexcept {
  return hasHexMiddle(fileName, kUpdateHelperPrefix, 32, 32);
}

std::optional<TemporaryCopy> temporaryCopyKind(std::string_view fileName) noexcept {
  if (isCleanupCopyName(fileName)) return TemporaryCopy::cleanup;
  if (isRefreshFromUpdateCopyName(fileName)) return TemporaryCopy::refreshFromUpdate;
  if (isUpdateHelperName(fileName)) return TemporaryCopy::updateHelper;
  return std::nullopt;
}

bool isCleanupScriptName(std::string_view fileName) noexcept {
  return hasHexMiddle(fileName, kCleanupScriptPrefix, 1, 16, kCmdSuffix);
}

std::optional<std::string> cleanupScriptTargetName(std::string_view scriptText, std::string_view pingPath) {
  std::size_t start = scriptText.find(kTargetLineStart);
  if (start == std::string_view::npos) return std::nullopt;
  start += kTargetLineStart.size();
  std::size_t end = scriptText.find('\n', start);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view line = scriptText.substr(start, end - start);
  if (!line.ends_with(kTargetLineEnd)) return std::nullopt;
  line.remove_suffix(kTargetLineEnd.size());
  std::string name;
  for (std::size_t i = 0; i < line.size(); ++i) {
    name.push_back(line[i]);
    if (line[i] == '%') ++i;  // written doubled
  }
  // Only a script exactly as it was composed for that name counts.
  auto composed = composeCleanupScript("C:\\" + name, pingPath);
  if (!composed || *composed != scriptText) return std::nullopt;
  return name;
}

std::string formatCleanupScriptName(std::uint64_t value) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "hollowmere-cleanup-%" PRIx64 ".cmd", value);
  return buffer;
}

Result<std::string> composeCleanupScript(std::string_view target, std::string_view pingPath) {
  HM_TRY(batchQuotedPath(target));
  // The script names the target as its own folder plus the file name, so the target must
  // end in a file name: a trailing separator would name a different entry.
  if (target.empty() || isPathSeparator(target.back())) return fail(Error::InvalidPath);
  std::string_view fileName = pathLeaf(target);
  if (fileName.empty()) return fail(Error::InvalidPath);
  HM_TRY_ASSIGN(auto quotedPing, batchQuotedPath(pingPath));
  // The script lies in the target's folder, so the target is named through the script's
  // own folder ("%~dp0"), which cmd.exe knows in full Unicode; only the file name is
  // written out, and the code page is switched to UTF-8 for it.
  std::string t = "%~dp0" + *batchQuotedPath(fileName);
  const std::string& p = quotedPing;
  std::string script;
  script.reserve(320 + 2 * t.size() + p.size());
  script += "@echo off\n";
  script += "chcp 65001 >nul 2>&1\n";
  script += "setlocal DisableDelayedExpansion\n";
  script += "set retries=0\n";
  script += ":retry\n";
  script += "del /f /q \"" + t + "\" >nul 2>&1\n";
  script += "if not exist \"" + t + "\" goto deleted\n";
  script += "set /a retries+=1\n";
  script += "if %retries% GEQ 30 exit /b 1\n";
  script += "\"" + p + "\" -n 2 127.0.0.1 >nul\n";
  script += "goto retry\n";
  script += ":deleted\n";
  script += "del /f /q \"%~f0\" >nul 2>&1\n";
  return script;
}

}  // namespace hm
