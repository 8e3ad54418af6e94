#include "launcher/process_events.h"

#include <windows.h>

#include "launcher/launcher_diagnostics.h"

namespace hm::launcher {

std::string formatProcessEvent(ProcessEventKind kind, std::uint32_t launcherPid, const ChildIdentity& identity,
                               std::uint64_t observedFiletime, std::string_view errorName,
                               std::uint32_t exitCode) {
  const char* name = "spawn";
  switch (kind) {
    case ProcessEventKind::Spawn:
      name = "spawn";
      break;
    case ProcessEventKind::Exit:
      name = "exit";
      break;
    case ProcessEventKind::WaitError:
      name = "wait-error";
      break;
    case ProcessEventKind::IdentityError:
      name = "identity-error";
      break;
  }
  std::string line = "[hollowmere:process] {\"event\":\"";
  line += name;
  line += "\",\"launcherPid\":";
  line += std::to_string(launcherPid);
  if (kind == ProcessEventKind::IdentityError) {
    line += ",\"observedFiletime\":\"";
    line += std::to_string(observedFiletime);
    line += "\",\"error\":\"";
    line += errorName;
    line += "\"}";
    return line;
  }
  line += ",\"pid\":";
  line += std::to_string(identity.pid);
  line += ",\"createdFiletime\":\"";
  line += std::to_string(identity.createdFiletime);
  line += "\",\"observedFiletime\":\"";
  line += std::to_string(observedFiletime);
  line += "\"";
  if (kind == ProcessEventKind::Exit) {
    line += ",\"code\":";
    line += std::to_string(exitCode);
  }
  line += "}";
  return line;
}

std::uint64_t readSystemFiletime() noexcept {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  return (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

void writeProcessEvent(ProcessEventKind kind, const ChildIdentity& identity, std::string_view errorName,
                       std::uint32_t exitCode) noexcept {
  try {
    const std::uint32_t launcherPid = GetCurrentProcessId();
    const std::uint64_t observed = readSystemFiletime();
    writeLauncherLine(formatProcessEvent(kind, launcherPid, identity, observed, errorName, exitCode));
  } catch (...) {
  }
}

}  // namespace hm::launcher
