#pragma once
// The process environment map: read once at start-up from a Windows environment block,
// read-only afterwards. Names are compared ignoring ASCII case (PATH, Path and path are one
// variable). A variable set to the empty text counts as set. Names and values are kept as
// UTF-8 (WTF-8); the block is passed in as UTF-16 text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "extractor/foundation/error.h"

namespace hm {

class Environment {
 public:
  struct Variable {
    std::string name;
    std::string value;
  };

  Environment() = default;

  // From a block of NUL-terminated "name=value" entries ending with an empty entry (as
  // GetEnvironmentStringsW returns it). Each entry is split at the first '=' after its
  // first character, so the per-drive entries "=C:=C:\dir" keep the name "=C:". An entry
  // without such '=' is a name with the empty value. When a name occurs twice the later
  // entry replaces the earlier one (keeping its position). `OutOfMemory` on allocation
  // failure.
  static Result<Environment> fromBlock(const wchar_t* block);

  // The current process's block (GetEnvironmentStringsW), read now.
  static Result<Environment> fromCurrentProcess();

  // For tests and for building a child's environment. A name given twice keeps the later
  // value (at the earlier position), as in `fromBlock`.
  static Environment fromVariables(std::vector<Variable> variables);

  // The value of `name`, or nullopt when unset. The view lives as long as the map.
  std::optional<std::string_view> find(std::string_view name) const noexcept;
  bool contains(std::string_view name) const noexcept { return find(name).has_value(); }

  // An owned copy of the value, or `EnvironmentVariableNotFound`.
  Result<std::string> get(std::string_view name) const;

  // Sets or replaces (keeping the existing entry's position); removes with `erase`.
  void set(std::string_view name, std::string_view value);
  void erase(std::string_view name) noexcept;

  // Entries in block order.
  const std::vector<Variable>& variables() const noexcept { return variables_; }

  // A Windows environment block for CreateProcessW (UTF-16, NUL-separated, ending with an
  // extra NUL), entries sorted by name ignoring case as Windows expects.
  // `InvalidWtf8` when a text cannot be converted.
  Result<std::wstring> toBlock() const;

 private:
  std::vector<Variable> variables_;
};

// The process environment map shared by every look-up. Program entry installs the map it
// read at start-up with `setProcessEnvironment`; when nothing was installed the first
// call reads the current process block once. Read-only afterwards.
const Environment& processEnvironment();
void setProcessEnvironment(Environment environment);

// `processEnvironment().get(name)`: an owned copy or `EnvironmentVariableNotFound`.
Result<std::string> getEnvironmentValue(std::string_view name);

}  // namespace hm
