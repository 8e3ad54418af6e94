#pragma once
// The "[hollowmere:process] " event lines through which a starter follows the main process.

#include <cstdint>
#include <string>
#include <string_view>

namespace hm::launcher {

enum class ProcessEventKind { Spawn, Exit, WaitError, IdentityError };

struct ChildIdentity {
  std::uint32_t pid = 0;
  std::uint64_t createdFiletime = 0;
};

// One line without its line feed: the prefix and a compact JSON object, keys in the fixed
// order of its kind. `errorName` is used only by IdentityError, `exitCode` only by Exit.
std::string formatProcessEvent(ProcessEventKind kind, std::uint32_t launcherPid, const ChildIdentity& identity,
                               std::uint64_t observedFiletime, std::string_view errorName,
                               std::uint32_t exitCode);

// GetSystemTimeAsFileTime as one number.
std::uint64_t readSystemFiletime() noexcept;

// Composes the line with this process's id and the current time, and writes it.
void writeProcessEvent(ProcessEventKind kind, const ChildIdentity& identity, std::string_view errorName,
                       std::uint32_t exitCode) noexcept;

}  // namespace hm::launcher
