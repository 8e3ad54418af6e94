/*
 * Turns the active alternative of a command variant into its mode word followed by its fields in a
 * fixed order, so two commands can be compared as plain strings.
 */
#pragma once
// An extractor command as one line of text (its mode and fields, each field quoted as the
// JSON library writes a string), for comparing the command a parse chose with the one it
// should have.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "extractor/entry/extractor_command.h"

namespace hm::fuzz {

inline std::string jsonQuoted(std::string_view text) {
  // Indent -1 keeps the text on one line, and replace writes U+FFFD for invalid UTF-8 where the
  // default would throw, so texts differing only in invalid bytes can come out equal.
  return nlohmann::json(std::string(text)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

inline std::string commandText(const ExtractorCommand& command) {
  return std::visit(
      [](const auto& c) -> std::string {
        using C = std::decay_t<decltype(c)>;
        // The leading space separates the flag from what precedes it: quiet set and deleteData
        // clear give "uninstall true false".
        const auto flag = [](bool b) { return std::string(b ? " true" : " false"); };
        // Discarded branches are not instantiated, so each may name fields that only its own type
        // has.
        if constexpr (std::is_same_v<C, PrepareUpdateCommand>) return "prepare-update " + jsonQuoted(c.requestPath);
        else if constexpr (std::is_same_v<C, ApplyUpdateCommand>) return "apply-update " + jsonQuoted(c.planPath);
        else if constexpr (std::is_same_v<C, UiPreviewCommand>) {
          return std::string("ui-preview ") + (c.kind == UiPreviewKind::all ? "all" : "error");
        }
        else if constexpr (std::is_same_v<C, InstallCommand>) return "install";
        else if constexpr (std::is_same_v<C, UninstallCommand>) return "uninstall" + flag(c.quiet) + flag(c.deleteData);
        else if constexpr (std::is_same_v<C, BootstrapInstallCommand>) return "bootstrap-install " + jsonQuoted(c.installRoot);
        else if constexpr (std::is_same_v<C, RefreshRegistrationCommand>) return "refresh-registration";
        else if constexpr (std::is_same_v<C, RefreshRegistrationFromUpdateCommand>) {
          return "refresh-registration-from-update " + jsonQuoted(c.installRoot);
        }
        else if constexpr (std::is_same_v<C, CleanupUninstallerCommand>) {
          return "cleanup-uninstaller " + jsonQuoted(c.uninstallExePath) + " " + jsonQuoted(c.manifestPath) + " " +
                 jsonQuoted(c.installNonce) + flag(c.deleteData);
        } else {
          // The condition depends on C, so it fails the build only when an alternative reaches
          // this branch unhandled.
          static_assert(sizeof(C) == 0, "every mode has its text");
        }
      },
      command);
}

}  // namespace hm::fuzz
