#include "extractor/foundation/environment.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>

#include "extractor/foundation/input_byte_rules.h"
#include "extractor/foundation/wide_text.h"

namespace hm {
namespace {

char upperAscii(char c) noexcept {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Windows orders a block by the upper-cased names, so '_' sorts after the letters.
bool lessIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(upperAscii(a[i]));
    const auto y = static_cast<unsigned char>(upperAscii(b[i]));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

std::mutex& processEnvironmentMutex() {
  static std::mutex mutex;
  return mutex;
}

// Every map ever installed stays alive, so references handed out earlier never dangle.
std::vector<std::unique_ptr<Environment>>& installedEnvironments() {
  static std::vector<std::unique_ptr<Environment>> maps;
  return maps;
}

const Environment* currentEnvironment = nullptr;

}  // namespace

Result<Environment> Environment::fromBlock(const wchar_t* block) {
  try {
    Environment environment;
    if (block == nullptr) return environment;
    const wchar_t* entry = block;
    while (*entry != L'\0') {
      std::wstring_view text(entry);
      entry += text.size() + 1;
      // The per-drive current folders are stored as "=C:=C:\dir": the name's own first
      // character may be '=', so the split is at the first '=' after it.
      const std::size_t split = text.find(L'=', 1);
      const std::wstring_view name = text.substr(0, split);
      const std::wstring_view value =
          split == std::wstring_view::npos ? std::wstring_view{} : text.substr(split + 1);
      // A later entry of the same name replaces the earlier one.
      environment.set(fromWide(name), fromWide(value));
    }
    return environment;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Environment Environment::fromVariables(std::vector<Variable> variables) {
  Environment environment;
  // As in a block, a later entry of the same name replaces the earlier one, so that a
  // child's environment built as "inherited variables, then overrides" gets the overrides.
  for (auto& variable : variables) environment.set(variable.name, variable.value);
  return environment;
}

std::optional<std::string_view> Environment::find(std::string_view name) const noexcept {
  for (const auto& variable : variables_) {
    if (equalsIgnoringAsciiCase(variable.name, name)) return std::string_view(variable.value);
  }
  return std::nullopt;
}

Result<std::string> Environment::get(std::string_view name) const {
  const auto value = find(name);
  if (!value) return fail(Error::EnvironmentVariableNotFound);
  try {
    return std::string(*value);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

void Environment::set(std::string_view name, std::string_view value) {
  for (auto& variable : variables_) {
    if (equalsIgnoringAsciiCase(variable.name, name)) {
      variable.value.assign(value);
      return;
    }
  }
  variables_.push_back(Variable{std::string(name), std::string(value)});
}

void Environment::erase(std::string_view name) noexcept {
  std::erase_if(variables_, [&](const Variable& v) { return equalsIgnoringAsciiCase(v.name, name); });
}

Result<std::wstring> Environment::toBlock() const {
  try {
    std::vector<const Variable*> sorted;
    sorted.reserve(variables_.size());
    for (const auto& variable : variables_) sorted.push_back(&variable);
    std::stable_sort(sorted.begin(), sorted.end(), [](const Variable* a, const Variable* b) {
      return lessIgnoringAsciiCase(a->name, b->name);
    });
    std::wstring block;
    for (const Variable* variable : sorted) {
      HM_TRY_ASSIGN(auto name, toWide(variable->name));
      HM_TRY_ASSIGN(auto value, toWide(variable->value));
      block += name;
      block += L'=';
      block += value;
      block += L'\0';
    }
    if (sorted.empty()) block += L'\0';
    block += L'\0';
    return block;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

const Environment& processEnvironment() {
  std::lock_guard lock(processEnvironmentMutex());
  if (currentEnvironment == nullptr) {
    auto read = Environment::fromCurrentProcess();
    auto map = std::make_unique<Environment>(read ? std::move(*read) : Environment{});
    currentEnvironment = map.get();
    installedEnvironments().push_back(std::move(map));
  }
  return *currentEnvironment;
}

void setProcessEnvironment(Environment environment) {
  auto map = std::make_unique<Environment>(std::move(environment));
  std::lock_guard lock(processEnvironmentMutex());
  currentEnvironment = map.get();
  installedEnvironments().push_back(std::move(map));
}

Result<std::string> getEnvironmentValue(std::string_view name) {
  return processEnvironment().get(name);
}

}  // namespace hm
