#pragma once
// A scratch user profile per test (its own local application data, roaming folder,
// desktop and temporary folder), a unique application identifier, and helpers to build,
// run and inspect packages.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/installer/package_builder.h"
#include "tests/support/test_support.h"

namespace hm::test {

class InstallTest : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;

  // The environment of an installer run: everything a user-level install touches points
  // into this test's scratch folder; dialogs close themselves.
  RunOptions installerOptions() const;

  // Runs `program` without arguments, as a user starting a downloaded installer.
  RunResult runInstaller(const std::filesystem::path& program) const;

  // A tar of the sample bundle for this test's identity and the given version tag.
  std::string bundleTar(std::string_view versionTag) const;

  // Writes an embedded package (metadata with `hash`, when given) and returns its path.
  std::filesystem::path writeEmbeddedPackage(std::string_view archive, std::string_view hash,
                                             std::string_view fileName = "Setup.exe") const;

  // The build hash installVersion gives a version ("1.0.0" -> "build1_0_0").
  static std::string buildHash(std::string_view versionTag);

  // Packs and installs version `versionTag`; fails the test unless it succeeds.
  void installVersion(std::string_view versionTag);

  std::filesystem::path installRoot() const { return local / identifier / channel; }
  std::filesystem::path appDir() const { return installRoot() / "app"; }
  std::string installedNotes() const;  // app\Resources\data\notes.txt
  std::filesystem::path launchedMarker() const { return temp / "hm-launched.txt"; }
  // Waits (bounded) for the test launcher's marker; its content, or empty on timeout.
  std::string waitForLaunch() const;
  std::string registryKey() const;
  void removeRegistryEntry() const;

  std::filesystem::path scratch, local, profile, roaming, temp, packages;
  std::string identifier;
  std::string name = "Test App";
  std::string channel = "stable";
  bool showProgress = false;
};

// Whether `text` contains `part`, for readable expectations on program output.
::testing::AssertionResult containsText(const std::string& text, std::string_view part);

}  // namespace hm::test
