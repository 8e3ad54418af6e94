// Runs one integration operation in a process of its own, so that a test can give it its
// own environment (LOCALAPPDATA, USERPROFILE, APPDATA) and its own shell folders.
//
//   integrate APP IDENTIFIER NAME CHANNEL [ROOT_NAME|-] [--hold-mutex]
//       runWindowsIntegration; with --hold-mutex the install mutex of APP's parent is
//       taken first on this thread, as the installer and update application do
//   read-manifest MANIFEST ROOT     readUninstallManifest; prints the record as written
//   register IDENTIFIER NAME CHANNEL APP UNINSTALL_EXE
//   delete-entry IDENTIFIER CHANNEL
//   folders                         prints the desktop and Programs folders, one a line
//   create SHORTCUT TARGET WORKDIR ICON
//   remove-if-owned SHORTCUT TARGET OPERATION
//   preflight SHORTCUT OPERATION
//   remove-previous MANIFEST IDENTIFIER CHANNEL DESKTOP PROGRAMS NEW_DESKTOP NEW_START TARGET
//   remove-legacy NAME DESKTOP PROGRAMS NEW_DESKTOP NEW_START TARGET
//
// Exit 0 and nothing more on success; "error: <Name>" on standard error and exit 1 on
// failure; exit 2 for a malformed command line.
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "extractor/entry/native_machine.h"
#include "extractor/foundation/diagnostics.h"
#include "extractor/foundation/install_mutex.h"
#include "extractor/integration/shell/shortcuts.h"
#include "extractor/integration/manifest/uninstall_manifest.h"
#include "extractor/integration/shell/uninstall_registry.h"
#include "extractor/integration/windows_integration/windows_integration.h"
#include "extractor/foundation/wide_text.h"

namespace {

using hm::Status;

int finish(const Status& status) {
  if (status) return 0;
  hm::writeDiagnosticLine("error: " + std::string(hm::errorName(status.error())));
  return 1;
}

void writeOut(const std::string& text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written,
            nullptr);
}

std::string parentOf(const std::string& path) {
  std::size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

int wmain(int, wchar_t**) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> a;
  for (int i = 1; i < argc; ++i) a.push_back(hm::fromWide(argv[i]));
  LocalFree(argv);
  if (a.empty()) return 2;
  const std::string& verb = a[0];

  if (verb == "integrate" && (a.size() >= 5 && a.size() <= 7)) {
    hm::BundleIdentity request;
    request.identifier = a[2];
    request.name = a[3];
    request.channel = a[4];
    if (a.size() >= 6 && a[5] != "-") request.install_root_name = a[5];
    request.hash = "unused";
    hm::InstallMutex held;
    if (a.size() == 7) {
      if (a[6] != "--hold-mutex") return 2;
      auto mutex = hm::acquireInstallMutex(parentOf(a[1]), 0);
      if (!mutex) return finish(hm::fail(mutex.error()));
      held = std::move(*mutex);
    }
    return finish(hm::runWindowsIntegration(hm::nativeMachine(), a[1], request));
  }
  if (verb == "read-manifest" && a.size() == 3) {
    auto manifest = hm::readUninstallManifest(hm::nativeMachine().manifestReading(), a[1], a[2]);
    if (!manifest) return finish(hm::fail(manifest.error()));
    writeOut(hm::formatUninstallManifest(*manifest));
    return 0;
  }
  if (verb == "register" && a.size() == 6) {
    hm::UninstallManifest manifest;
    manifest.identifier = a[1];
    manifest.name = a[2];
    manifest.channel = a[3];
    return finish(hm::registerUninstallEntry(hm::nativeFileSystem(), manifest, a[4], a[5]));
  }
  if (verb == "delete-entry" && a.size() == 3) return finish(hm::deleteUninstallEntry(a[1], a[2]));
  if (verb == "folders" && a.size() == 1) {
    auto desktop = hm::resolveDesktopFolder();
    if (!desktop) return finish(hm::fail(desktop.error()));
    auto programs = hm::resolveProgramsFolder();
    if (!programs) return finish(hm::fail(programs.error()));
    writeOut(*desktop + "\n" + *programs + "\n");
    return 0;
  }
  if (verb == "create" && a.size() == 5) return finish(hm::createShortcut(a[1], a[2], a[3], a[4]));
  if (verb == "remove-if-owned" && a.size() == 4) {
    return finish(hm::removeShortcutIfOwned(a[1], a[2], a[3]));
  }
  if (verb == "preflight" && a.size() == 3) return finish(hm::preflightShortcut(a[1], a[2]));
  if (verb == "remove-previous" && a.size() == 9) {
    return finish(hm::removePreviousShortcuts(hm::nativeMachine(), a[1], a[2], a[3], a[4], a[5], a[6],
                                              a[7], a[8]));
  }
  if (verb == "remove-legacy" && a.size() == 7) {
    return finish(hm::removeLegacyShortcuts(hm::nativeMachine(), a[1], a[2], a[3], a[4], a[5], a[6]));
  }
  return 2;
}
