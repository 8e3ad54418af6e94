#include "launcher/main_process_start_win.h"

#include "common/child_process_win.h"
#include "launcher/launcher_diagnostics.h"
#include "launcher/launcher_text.h"

namespace hm::launcher {
bool isMissingHandle(HANDLE handle) noexcept { return handle == nullptr || handle == INVALID_HANDLE_VALUE; }

StandardHandles getStandardHandles() noexcept {
  return {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE), GetStdHandle(STD_ERROR_HANDLE)};
}

LResult<HANDLE> duplicateInheritableStdHandle(HANDLE handle, bool inputSlot) {
  if (!isMissingHandle(handle)) {
    HANDLE duplicate = nullptr;
    if (DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &duplicate, 0, TRUE,
                        DUPLICATE_SAME_ACCESS)) {
      return duplicate;
    }
    // A stale value (a handle closed behind the runtime's back) is treated like no handle.
    if (GetLastError() != ERROR_INVALID_HANDLE) return lfail(LauncherError::StandardHandleDuplicationFailed);
  }
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE nul = CreateFileW(L"NUL", inputSlot ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (nul == INVALID_HANDLE_VALUE) return lfail(LauncherError::NullStandardHandleUnavailable);
  return nul;
}

namespace {

enum class StartKind { MainProcess, Helper };

LauncherError startFailure(StartKind kind, const common::ChildStartFailure& failure) {
  switch (failure.step) {
    case common::ChildStartStep::attributeList:
      return failure.code == ERROR_NOT_ENOUGH_MEMORY ? LauncherError::OutOfMemory
                                                     : LauncherError::ProcessAttributesUnavailable;
    case common::ChildStartStep::handleList:
      return LauncherError::ProcessHandleListUnavailable;
    case common::ChildStartStep::create:
      break;
  }
  if (kind == StartKind::MainProcess) writeLauncherLine("Failed to create process");
  return LauncherError::SpawnFailed;
}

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

  // The three duplicates that cross into the child; ours are closed once it has its own.
  common::OwnedHandle handles[3];
  const StandardHandles first = seam.readStandardHandles();
  const HANDLE firstHandles[3] = {first.input, first.output, first.error};
  for (int slot = 0; slot < 3; ++slot) {
    auto duplicate = duplicateInheritableStdHandle(firstHandles[slot], slot == 0);
    if (!duplicate) return lfail(duplicate.error());
    handles[slot].reset(*duplicate);
  }

  if (kind == StartKind::MainProcess && consoleOn && seam.attachParentConsole()) {
    // Slots that had nothing now get the console; a slot the starter redirected keeps
    // its file or pipe.
    const StandardHandles again = seam.readStandardHandles();
    const HANDLE againHandles[3] = {again.input, again.output, again.error};
    for (int slot = 0; slot < 3; ++slot) {
      if (!isMissingHandle(firstHandles[slot]) || isMissingHandle(againHandles[slot])) continue;
      auto duplicate = duplicateInheritableStdHandle(againHandles[slot], slot == 0);
      if (!duplicate) return lfail(duplicate.error());
      handles[slot].reset(*duplicate);
    }
    writeLauncherLine("Attached to parent console");
  }

  // Only these three cross into the main process, whatever else the launcher inherited.
  const HANDLE inherited[3] = {handles[0].get(), handles[1].get(), handles[2].get()};
  common::ChildStart start;
  start.application = wideProgram.empty() ? nullptr : wideProgram.c_str();
  start.commandLine = wideCommandLine->data();
  start.creationFlags = CREATE_UNICODE_ENVIRONMENT | (consoleOn ? 0 : CREATE_NO_WINDOW);
  start.environment = block->data();
  start.directory = wideFolder->c_str();
  start.input = inherited[0];
  start.output = inherited[1];
  start.error = inherited[2];
  start.inherit = inherited;
  auto started = common::startChildProcess(start);
  if (!started) return lfail(startFailure(kind, started.error()));
  return std::move(*started);
}

}  // namespace

LResult<StartedProcess> startMainProcess(std::string_view commandLine, const EnvironmentMap& environment,
                                         std::string_view workingFolder, bool consoleOn, const ConsoleSeam& seam) {
  return startWithStandardHandles(StartKind::MainProcess, {}, commandLine, environment, workingFolder, consoleOn,
                                  seam);
}

LResult<StartedProcess> startHelperProcess(std::string_view programPath, std::string_view commandLine,
                                           const EnvironmentMap& environment, std::string_view workingFolder) {
  return startWithStandardHandles(StartKind::Helper, programPath, commandLine, environment, workingFolder, true,
                                  ConsoleSeam{});
}

LResult<std::uint32_t> watchMainProcess(StartedProcess& started, const IdentitySeam& seam) {
  ChildIdentity identity;
  std::optional<LauncherError> identityError;
  identity.pid = seam.processId(started.process.get());
  if (identity.pid == 0) {
    identityError = LauncherError::ProcessIdUnavailable;
  } else {
    FILETIME created{};
    if (!seam.creationTime(started.process.get(), &created)) {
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
      WaitForSingleObject(started.process.get(), INFINITE) == WAIT_OBJECT_0 &&
      GetExitCodeProcess(started.process.get(), &code);

  if (!identityError) {
    writeProcessEvent(waited ? ProcessEventKind::Exit : ProcessEventKind::WaitError, identity, {}, code);
  }
  started.process.reset();
  started.thread.reset();

  if (!waited) return lfail(LauncherError::ChildWaitFailed);
  writeLauncherLine("Child process exited with code: " + std::to_string(code));
  return static_cast<std::uint32_t>(code);
}

}  // namespace hm::launcher
