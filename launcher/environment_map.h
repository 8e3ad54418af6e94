#pragma once
// The process environment as one editable map of UTF-8 texts, names compared
// case-insensitively the way Windows compares them. Entries keep their order; a new
// variable goes to the end.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/launcher_error.h"

namespace hm::launcher {

struct EnvironmentEntry {
  std::string name;
  std::string value;
};

class EnvironmentMap {
 public:
  EnvironmentMap() = default;

  // From a Windows environment block (NUL-separated "name=value" entries ending with an
  // empty one). Entries whose name starts with '=' (the per-drive folders) are kept.
  static EnvironmentMap fromBlock(const wchar_t* block);
  // The current process's environment.
  static EnvironmentMap fromProcess();

  std::optional<std::string_view> get(std::string_view name) const;
  // Replaces every entry of that name (any case) by one entry spelt `name`.
  void set(std::string_view name, std::string_view value);
  // Removes every entry of that name, whatever its case.
  void remove(std::string_view name);

  const std::vector<EnvironmentEntry>& entries() const noexcept { return entries_; }

  // "name=value\0" for each entry and one more NUL. A text that is not WTF-8 gives
  // `InvalidWtf8`.
  LResult<std::wstring> toBlock() const;

 private:
  std::vector<EnvironmentEntry> entries_;
};

// Windows' case-insensitive comparison of environment names.
bool environmentNamesEqual(std::string_view a, std::string_view b);

}  // namespace hm::launcher
