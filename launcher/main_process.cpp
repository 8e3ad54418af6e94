/*
 * Chooses the program to launch from one optional JSON field and falls back to Bun at every
 * doubtful point. chooseMainProcess reads the file, passes its text to the parser and builds
 * arguments from the resulting kind. No step reports an error to the caller.
 */
#include "launcher/main_process.h"

#include "launcher/launcher_files.h"
#include "launcher/launcher_json.h"
#include "launcher/launcher_paths.h"

namespace hm::launcher {

MainProcessKind mainProcessKindFromDocument(std::optional<std::string_view> document) {
  if (!document) return MainProcessKind::Bun;
  const nlohmann::json value = parseLauncherJson(*document);
  if (!value.is_object()) return MainProcessKind::Bun;
  const auto it = value.find("mainProcess");
  if (it == value.end() || !it->is_string()) return MainProcessKind::Bun;
  // get_ref throws for a value that is not a string, so the is_string test above must come first.
  const std::string& name = it->get_ref<const std::string&>();
  if (name == "marshfinch") return MainProcessKind::Marshfinch;
  if (name == "kel") return MainProcessKind::Kel;
  if (name == "rust") return MainProcessKind::Rust;
  if (name == "go") return MainProcessKind::Go;
  if (name == "odin") return MainProcessKind::Odin;
  return MainProcessKind::Bun;
}

std::vector<std::string> mainProcessArguments(MainProcessKind kind, std::string_view launcherFolder) {
  switch (kind) {
    case MainProcessKind::Bun:
      return {joinPath(launcherFolder, "bun.exe"), buildResourcesPath(launcherFolder, "main.js")};
    case MainProcessKind::Marshfinch:
      return {joinPath(launcherFolder, "marshfinch.exe"), buildResourcesPath(launcherFolder, "main.js")};
    case MainProcessKind::Kel:
    case MainProcessKind::Rust:
    case MainProcessKind::Go:
    case MainProcessKind::Odin:
      // These four kinds share one program name: for the folder "C:\a\bin" each gives only
      // "C:\a\bin\main.exe".
      break;
  }
  return {joinPath(launcherFolder, "main.exe")};
}

MainProcessChoice chooseMainProcess(std::string_view launcherFolder) {
  const auto document = readWholeFile(buildResourcesPath(launcherFolder, "build.json"), kBuildMetadataLimit);
  MainProcessChoice choice;
  // The view borrows from `document`, which therefore has to stay alive through this call.
  choice.kind = mainProcessKindFromDocument(document ? std::optional<std::string_view>(*document) : std::nullopt);
  choice.arguments = mainProcessArguments(choice.kind, launcherFolder);
  return choice;
}

}  // namespace hm::launcher
