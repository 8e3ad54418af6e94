#pragma once
// Which program is the application's main process, from build.json's `mainProcess`.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hm::launcher {

enum class MainProcessKind : unsigned { Bun = 0, Marshfinch = 1, Kel = 2, Rust = 3, Go = 4, Odin = 5 };

// Build metadata is read under this limit (a larger document counts as unreadable).
inline constexpr std::size_t kBuildMetadataLimit = 10240;

// The kind named by a build metadata document; a document that is absent, not JSON, not
// an object, without a string `mainProcess` or with a name outside the six gives Bun.
// Names match byte-exact.
MainProcessKind mainProcessKindFromDocument(std::optional<std::string_view> document);

// The program path and, for Bun and Marshfinch, the entry script, below the launcher folder.
std::vector<std::string> mainProcessArguments(MainProcessKind kind, std::string_view launcherFolder);

struct MainProcessChoice {
  MainProcessKind kind = MainProcessKind::Bun;
  std::vector<std::string> arguments;  // program path first
};

// Reads "<launcher folder>\..\Resources\build.json" and chooses.
MainProcessChoice chooseMainProcess(std::string_view launcherFolder);

}  // namespace hm::launcher
