// The environment block as both programs read it, and the folders resolved from it.
// Input: the block's UTF-16 text, one unit per byte below 0x80 (0 ends an entry), and a
// byte of 0x80 or above followed by a unit in two bytes, big endian (so letters beyond
// ASCII and lone surrogates occur); the two ending NULs are added. Properties:
//   - the extractor's map holds each name once (ASCII case ignored), with the value of
//     the block's last entry of that name; the launcher's keeps every entry with a '='
//     after its first character, in block order, and finds the first;
//   - each map's own block reads back as the same map, and the launcher's edits (set,
//     remove) leave exactly one entry, or none, of the name they touch;
//   - where the block holds an ASCII name once, in an entry with '=', both agree on its
//     value;
//   - the local application-data, temporary and identifier folders are the variables' values
//     or their documented fallbacks, and the identifier folder is a canonical absolute
//     path whenever the value it is built on is absolute.

#include <string>
#include <vector>

#include "extractor/foundation/environment.h"
#include "extractor/foundation/install_locations.h"
#include "extractor/foundation/path_rules.h"
#include "extractor/foundation/wide_text.h"
#include "launcher/environment_map.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

struct Entry {
  std::wstring name;
  std::wstring value;
  bool hasEquals = false;
};

bool equalIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

bool isAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The block's entries as a Windows process holds them: NUL-ended texts, the name up to
// the first '=' after the first character.
std::vector<Entry> entriesOf(const std::wstring& block) {
  std::vector<Entry> entries;
  for (std::size_t at = 0; at < block.size() && block[at] != L'\0';) {
    const std::size_t end = block.find(L'\0', at);
    const std::wstring text = block.substr(at, end - at);
    at = end + 1;
    const std::size_t split = text.find(L'=', 1);
    if (split == std::wstring::npos) {
      entries.push_back({text, L"", false});
    } else {
      entries.push_back({text.substr(0, split), text.substr(split + 1), true});
    }
  }
  return entries;
}

bool sameEntries(const std::vector<hm::launcher::EnvironmentEntry>& a,
                 const std::vector<hm::launcher::EnvironmentEntry>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].value != b[i].value) return false;
  }
  return true;
}

void checkExtractorMap(const std::vector<Entry>& entries, const hm::Environment& environment) {
  const auto& variables = environment.variables();
  for (std::size_t i = 0; i < variables.size(); ++i) {
    for (std::size_t j = i + 1; j < variables.size(); ++j) {
      HM_FUZZ_CHECK(!equalIgnoringAsciiCase(variables[i].name, variables[j].name));
    }
  }
  for (const Entry& entry : entries) {
    const std::string name = hm::fromWide(entry.name);
    std::string last;
    for (const Entry& other : entries) {
      if (equalIgnoringAsciiCase(hm::fromWide(other.name), name)) last = hm::fromWide(other.value);
    }
    HM_FUZZ_CHECK(environment.find(name) == std::optional<std::string_view>(last));
  }
  // Its own block, sorted as Windows wants it, reads back as the same variables.
  auto block = environment.toBlock();
  HM_FUZZ_CHECK(block.has_value());
  auto again = hm::Environment::fromBlock(block->c_str());
  HM_FUZZ_CHECK(again.has_value() && again->variables().size() == variables.size());
  for (const auto& variable : variables) HM_FUZZ_CHECK(again->find(variable.name) == variable.value);
}

void checkLauncherMap(const std::vector<Entry>& entries, const hm::launcher::EnvironmentMap& map) {
  std::vector<hm::launcher::EnvironmentEntry> expected;
  for (const Entry& entry : entries) {
    if (entry.hasEquals) expected.push_back({hm::fromWide(entry.name), hm::fromWide(entry.value)});
  }
  HM_FUZZ_CHECK(sameEntries(map.entries(), expected));
  for (const auto& entry : expected) {
    for (const auto& first : expected) {
      if (hm::launcher::environmentNamesEqual(first.name, entry.name)) {
        HM_FUZZ_CHECK(map.get(entry.name) == std::optional<std::string_view>(first.value));
        break;
      }
    }
  }
  auto block = map.toBlock();
  HM_FUZZ_CHECK(block.has_value());
  HM_FUZZ_CHECK(sameEntries(hm::launcher::EnvironmentMap::fromBlock(block->c_str()).entries(), map.entries()));

  // Each edit leaves one entry of the name it sets (the last spelling) and none it removes.
  if (expected.empty()) return;
  const std::string name = expected.back().name;
  auto count = [&](const hm::launcher::EnvironmentMap& m) {
    std::size_t n = 0;
    for (const auto& entry : m.entries()) n += hm::launcher::environmentNamesEqual(entry.name, name) ? 1 : 0;
    return n;
  };
  hm::launcher::EnvironmentMap edited = map;
  edited.set(name, "set by the launcher");
  HM_FUZZ_CHECK(count(edited) == 1 && edited.get(name) == std::optional<std::string_view>("set by the launcher"));
  edited.remove(name);
  HM_FUZZ_CHECK(count(edited) == 0 && !edited.get(name));
  HM_FUZZ_CHECK(edited.entries().size() + count(map) == map.entries().size());
}

// The two programs part only over a name the block holds more than once (the extractor
// takes the last, the launcher the first) or in an entry without '=' (the extractor takes
// it as set to the empty text, the launcher skips it).
void checkBothAgree(const std::vector<Entry>& entries, const hm::Environment& environment,
                    const hm::launcher::EnvironmentMap& map) {
  for (const Entry& entry : entries) {
    const std::string name = hm::fromWide(entry.name);
    if (!isAscii(name)) continue;
    std::size_t holders = 0;
    for (const Entry& other : entries) holders += equalIgnoringAsciiCase(hm::fromWide(other.name), name) ? 1 : 0;
    if (holders == 1 && entry.hasEquals) HM_FUZZ_CHECK(environment.find(name) == map.get(name));
  }
}

void checkResolvedFolders(const hm::Environment& environment) {
  const auto localAppData = environment.find("LOCALAPPDATA");
  const auto profile = environment.find("USERPROFILE");
  auto local = hm::resolveLocalAppData(environment);
  if (localAppData) {
    HM_FUZZ_CHECK(local && *local == *localAppData);
  } else if (profile) {
    HM_FUZZ_CHECK(local && *local == hm::joinPath({*profile, "AppData", "Local"}));
  } else {
    HM_FUZZ_CHECK(!local && local.error() == hm::Error::EnvironmentVariableNotFound);
  }

  auto temp = hm::resolveTempDir(environment);
  if (auto value = environment.find("TEMP")) {
    HM_FUZZ_CHECK(temp && *temp == *value);
  } else if (auto tmp = environment.find("TMP")) {
    HM_FUZZ_CHECK(temp && *temp == *tmp);
  } else if (local) {
    HM_FUZZ_CHECK(temp && *temp == hm::joinPath(*local, "Temp"));
  } else {
    HM_FUZZ_CHECK(!temp && temp.error() == local.error());
  }

  constexpr std::string_view kIdentifier = "com.example.app";
  auto folder = hm::resolveIdentifierFolder(environment, kIdentifier);
  const std::optional<std::string_view> base = localAppData ? localAppData : profile;
  if (!base) {
    HM_FUZZ_CHECK(!folder && folder.error() == hm::Error::MissingUpdateHome);
    return;
  }
  HM_FUZZ_CHECK(folder.has_value());
  auto again = hm::resolvePathLexically(*folder);
  HM_FUZZ_CHECK(again && *again == *folder);
  if (hm::isAbsolutePath(*base)) HM_FUZZ_CHECK(hm::isCanonicalAbsolutePath(*folder));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::wstring block;
  for (std::size_t i = 0; i < size && block.size() < 4096; ++i) {
    if (data[i] < 0x80 || i + 2 >= size) {
      block.push_back(static_cast<wchar_t>(data[i] & 0x7F));
    } else {
      block.push_back(static_cast<wchar_t>((data[i + 1] << 8) | data[i + 2]));
      i += 2;
    }
  }
  block.push_back(L'\0');
  block.push_back(L'\0');
  const std::vector<Entry> entries = entriesOf(block);

  auto environment = hm::Environment::fromBlock(block.c_str());
  HM_FUZZ_CHECK(environment.has_value());
  checkExtractorMap(entries, *environment);
  const auto map = hm::launcher::EnvironmentMap::fromBlock(block.c_str());
  checkLauncherMap(entries, map);
  checkBothAgree(entries, *environment, map);
  checkResolvedFolders(*environment);
  return 0;
}
