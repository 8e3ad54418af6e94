#include "launcher/environment_map.h"

#include <algorithm>

#include "launcher/environment_names.h"
#include "launcher/launcher_text.h"

namespace hm::launcher {
namespace {

bool asciiOnly(std::string_view text) noexcept {
  // Without the cast, a signed char from 0x80 up would be negative and pass as ASCII.
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char asciiUpper(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

bool environmentNamesEqual(std::string_view a, std::string_view b) {
  if (asciiOnly(a) && asciiOnly(b)) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return asciiUpper(x) == asciiUpper(y); });
  }
  // Beyond ASCII, Windows' own upper-casing table decides, as it does for the real block.
  return environmentNamesEqualBeyondAscii(a, b);
}

EnvironmentMap EnvironmentMap::fromBlock(const wchar_t* block) {
  EnvironmentMap map;
  if (block == nullptr) return map;
  for (const wchar_t* p = block; *p != L'\0';) {
    const std::wstring_view entry(p);
    // Steps over the entry and its NUL: in "A=1\0B=2\0\0" this lands on "B", then on the final
    // NUL, which ends the loop.
    p += entry.size() + 1;
    // The name ends at the first '=' after its first character: names of the per-drive
    // folders themselves begin with '='.
    const std::size_t eq = entry.find(L'=', 1);
    // "=C:=C:\work" splits into "=C:" and "C:\work"; an entry with no '=' after its first
    // character is dropped.
    if (eq == std::wstring_view::npos) continue;
    map.entries_.push_back({fromWide(entry.substr(0, eq)), fromWide(entry.substr(eq + 1))});
  }
  return map;
}

std::optional<std::string_view> EnvironmentMap::get(std::string_view name) const {
  for (const auto& entry : entries_) {
    // The first match wins. The view points into the entry, so a later `set` or `remove` can
    // invalidate it.
    if (environmentNamesEqual(entry.name, name)) return std::string_view(entry.value);
  }
  return std::nullopt;
}

void EnvironmentMap::set(std::string_view name, std::string_view value) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const EnvironmentEntry& entry) { return environmentNamesEqual(entry.name, name); });
  if (it == entries_.end()) {
    entries_.push_back({std::string(name), std::string(value)});
    return;
  }
  // The name is rewritten too: setting "PATH" over "Path" changes the spelling but keeps the
  // position. Later duplicates then go, leaving one entry for `get` to find.
  it->name.assign(name);
  it->value.assign(value);
  entries_.erase(std::remove_if(std::next(it), entries_.end(),
                                [&](const EnvironmentEntry& entry) { return environmentNamesEqual(entry.name, name); }),
                 entries_.end());
}

void EnvironmentMap::remove(std::string_view name) {
  std::erase_if(entries_, [&](const EnvironmentEntry& entry) { return environmentNamesEqual(entry.name, name); });
}

LResult<std::wstring> EnvironmentMap::toBlock() const {
  std::wstring block;
  for (const auto& entry : entries_) {
    auto name = toWide(entry.name);
    // A text that fails to convert ends the whole build, so no partial block is returned.
    if (!name) return lfail(name.error());
    auto value = toWide(entry.value);
    if (!value) return lfail(value.error());
    block += *name;
    block.push_back(L'=');
    block += *value;
    block.push_back(L'\0');
  }
  // An empty block still needs its two terminating NULs.
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

}  // namespace hm::launcher
