/*
 * Settles whether the main process gets a console by combining an environment switch with the
 * channel named in the bundle's version document. The decision itself works on an optional text,
 * and a wrapper supplies that text from disk and reports the reason on standard error. A failed
 * read reaches the decision as no document, so then the switch alone decides.
 */
#include "launcher/console_mode.h"

#include "launcher/child_environment.h"
#include "launcher/launcher_diagnostics.h"
#include "launcher/launcher_files.h"
#include "launcher/launcher_json.h"
#include "launcher/launcher_names.h"
#include "launcher/launcher_paths.h"

namespace hm::launcher {

ConsoleDecision decideConsoleModeFrom(const EnvironmentMap& environment,
                                      std::optional<std::string_view> versionDocument) {
  ConsoleDecision decision;
  const auto console = environment.get("HOLLOWMERE_CONSOLE");
  decision.forced = console && *console == "1";
  // The development flag stays false unless a usable channel turns it on: {"channel":"stable"}
  // gives false, {"channel":"nightly"} gives true, and {"channel":3} or malformed text gives
  // false.
  if (versionDocument) {
    const nlohmann::json document = parseLauncherJson(*versionDocument);
    if (document.is_object()) {
      const auto it = document.find("channel");
      if (it != document.end() && it->is_string()) {
        const std::string& channel = it->get_ref<const std::string&>();
        // An unknown channel is taken for a local build, never for a shipped one.
        decision.developmentBuild = channel == "dev" || !isKnownChannel(channel);
      }
    }
  }
  decision.consoleOn = decision.forced || decision.developmentBuild;
  return decision;
}

ConsoleDecision decideConsoleMode(const EnvironmentMap& environment, std::string_view launcherFolder) {
  const auto bytes = readWholeFile(buildVersionJsonPath(launcherFolder), kUntypedVersionMetadataLimit);
  // The view borrows from `bytes`, which must outlive the call; the decision keeps only flags.
  const ConsoleDecision decision =
      decideConsoleModeFrom(environment, bytes ? std::optional<std::string_view>(*bytes) : std::nullopt);
  // Forced is tested first, so a development build with the switch set reports only the switch.
  if (decision.forced) {
    writeLauncherLine("Console mode forced via HOLLOWMERE_CONSOLE=1");
  } else if (decision.developmentBuild) {
    writeLauncherLine("Dev build detected - console output enabled");
  }
  return decision;
}

}  // namespace hm::launcher
