#include "launcher/main_process_start.h"

#include "launcher/launcher_diagnostics.h"
#include "launcher/launcher_text.h"

namespace hm::launcher {
namespace {

void closeIfPresent(HANDLE& handle) noexcept {
  if (!isMissingHandle(handle)) CloseHandle(handle);
  handle = nullptr;
}

}  // namespace

bool isMissingHandle(HANDLE handle) noexcept { return handle == nullptr || handle == INVALID_HANDLE_VALUE; }

StandardHandles getStandardHandles() noexcept {
  return {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE), GetStdHandle(STD_ERROR_HANDLE)};
}

LResult<HANDLE> duplicateInheritableStdHandle(HANDLE handle, bool inputSlot) {
  if (!isMissingHandle(handle)) {
    HANDLE duplicate = nullptr;
    // TRUE makes the duplicate inheritable whatever the original's own flag is, and leaves the
    // original unchanged.
    if (DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &duplicate, 0, TRUE,
                        DUPLICATE_SAME_ACCESS)) {
      return duplicate;
    }
    // A stale value (a handle closed behind the runtime's back) is treated like no handle.
    if (GetLastError() != ERROR_INVALID_HANDLE) return lfail(LauncherError::StandardHandleDuplicationFailed);
  }
  // CreateFileW returns a handle that cannot be inherited unless these attributes ask for it, and
  // this one must reach the child just like a duplicate.
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE nul = CreateFileW(L"NUL", inputSlot ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (nul == INVALID_HANDLE_VALUE) return lfail(LauncherError::NullStandardHandleUnavailable);
  return nul;
}

void releaseSpawnResources(SpawnResources& resources) noexcept {
  if (resources.attributes != nullptr) {
    if (resources.attributesInitialised) DeleteProcThreadAttributeList(resources.attributes);
    HeapFree(GetProcessHeap(), 0, resources.attributes);
  }
  resources.attributes = nullptr;
  resources.attributesInitialised = false;
  for (HANDLE& handle : resources.handles) closeIfPresent(handle);
}

namespace {

enum class StartKind { MainProcess, Helper };

LResult<StartedProcess> startWithStandardHandles(StartKind kind, std::string_view programPath,
                                                 std::string_view commandLine,
                                                 const EnvironmentMap& environment, std::string_view workingFolder,
                                                 bool consoleOn, const ConsoleSeam& seam) {
  auto wideCommandLine = toWide(commandLine);
  if (!wideCommandLine) return lfail(wideCommandLine.error());
  auto wideFolder = toWide(workingFolder);
  if (!wideFolder) return lfail(wideFolder.error());
  auto block = environment.toBlock();
  if (!block) return lfail(block.error());
  std::wstring wideProgram;
  if (!programPath.empty()) {
    auto converted = toWide(programPath);
    if (!converted) return lfail(converted.error());
    wideProgram = std::move(*converted);
  }

  SpawnResources resources;
  struct Guard {
    SpawnResources& resources;
    ~Guard() { releaseSpawnResources(resources); }
  } guard{resources};

  const StandardHandles first = seam.readStandardHandles();
  const HANDLE firstHandles[3] = {first.input, first.output, first.error};
  for (int slot = 0; slot < 3; ++slot) {
    auto duplicate = duplicateInheritableStdHandle(firstHandles[slot], slot == 0);
    if (!duplicate) return lfail(duplicate.error());
    resources.handles[slot] = *duplicate;
  }

  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  if (size == 0) return lfail(LauncherError::ProcessAttributesUnavailable);
  size = (size + 7) & ~static_cast<SIZE_T>(7);
  resources.attributes = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(HeapAlloc(GetProcessHeap(), 0, size));
  if (resources.attributes == nullptr) return lfail(LauncherError::OutOfMemory);
  if (!InitializeProcThreadAttributeList(resources.attributes, 1, 0, &size)) {
    return lfail(LauncherError::ProcessAttributesUnavailable);
  }
  resources.attributesInitialised = true;

  if (kind == StartKind::MainProcess && consoleOn && seam.attachParentConsole()) {
    // Slots that had nothing now get the console; a slot the starter redirected keeps
    // its file or pipe.
    const StandardHandles again = seam.readStandardHandles();
    const HANDLE againHandles[3] = {again.input, again.output, again.error};
    for (int slot = 0; slot < 3; ++slot) {
      if (!isMissingHandle(firstHandles[slot]) || isMissingHandle(againHandles[slot])) continue;
      auto duplicate = duplicateInheritableStdHandle(againHandles[slot], slot == 0);
      if (!duplicate) return lfail(duplicate.error());
      closeIfPresent(resources.handles[slot]);
      resources.handles[slot] = *duplicate;
    }
    writeLauncherLine("Attached to parent console");
  }

  // Only these three cross into the main process, whatever else the launcher inherited.
  if (!UpdateProcThreadAttribute(resources.attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, resources.handles,
                                 sizeof resources.handles, nullptr, nullptr)) {
    return lfail(LauncherError::ProcessHandleListUnavailable);
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = resources.handles[0];
  startup.StartupInfo.hStdOutput = resources.handles[1];
  startup.StartupInfo.hStdError = resources.handles[2];
  startup.lpAttributeList = resources.attributes;

  DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
  if (!consoleOn) flags |= CREATE_NO_WINDOW;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(wideProgram.empty() ? nullptr : wideProgram.c_str(), wideCommandLine->data(), nullptr, nullptr, TRUE, flags, block->data(),
                      wideFolder->c_str(), &startup.StartupInfo, &info)) {
    if (kind == StartKind::MainProcess) writeLauncherLine("Failed to create process");
    return lfail(LauncherError::SpawnFailed);
  }
  return StartedProcess{info.hProcess, info.hThread};
}

}  // namespace

LResult<StartedProcess> startMainProcess(std::string_view commandLine, const EnvironmentMap& environment,
                                         std::string_view workingFolder, bool consoleOn, const ConsoleSeam& seam) {
  return startWithStandardHandles(StartKind::MainProcess, {}, commandLine, environment, workingFolder, consoleOn,
                                  seam);
}

LResult<StartedProcess> startHelperProcess(std::string_view programPath, std::string_view commandLine,
                                           const EnvironmentMap& environment, std::string_view workingFolder) {
  // Passing true for consoleOn only keeps CREATE_NO_WINDOW out of the flags; from the default seam
  // just the handle reader is used.
  return startWithStandardHandles(StartKind::Helper, programPath, commandLine, environment, workingFolder, true,
                                  ConsoleSeam{});
}

LResult<std::uint32_t> watchMainProcess(StartedProcess started, const IdentitySeam& seam) {
  ChildIdentity identity;
  std::optional<LauncherError> identityError;
  identity.pid = seam.processId(started.process);
  if (identity.pid == 0) {
    identityError = LauncherError::ProcessIdUnavailable;
  } else {
    FILETIME created{};
    if (!seam.creationTime(started.process, &created)) {
      identityError = LauncherError::ProcessBirthUnavailable;
    } else {
      identity.createdFiletime = (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    }
  }

  if (!identityError) {
    writeLauncherLine("Child process spawned with PID " + std::to_string(identity.pid));
    writeProcessEvent(ProcessEventKind::Spawn, identity, {}, 0);
  } else {
    writeProcessEvent(ProcessEventKind::IdentityError, identity, launcherErrorName(*identityError), 0);
  }

  DWORD code = 0;
  const bool waited =
      WaitForSingleObject(started.process, INFINITE) == WAIT_OBJECT_0 && GetExitCodeProcess(started.process, &code);

  if (!identityError) {
    writeProcessEvent(waited ? ProcessEventKind::Exit : ProcessEventKind::WaitError, identity, {}, code);
  }
  CloseHandle(started.process);
  CloseHandle(started.thread);

  if (!waited) return lfail(LauncherError::ChildWaitFailed);
  writeLauncherLine("Child process exited with code: " + std::to_string(code));
  return static_cast<std::uint32_t>(code);
}

}  // namespace hm::launcher
