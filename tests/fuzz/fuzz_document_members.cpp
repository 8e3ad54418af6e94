// The typed reading of the uninstall manifest's members, and the member reader under it,
// against the JSON reader they stand on and the JSON library. The input is the document.
// Its verdict is the JSON reader's wherever that one refuses the text; otherwise it
// accepts exactly when the object holds each named member at most once, every required
// one, each of its declared type and every number a whole one that fits 32 bits, and then
// it gives the library's values; each error it names has its cause in the document.

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "extractor/foundation/json_reader.h"
#include "extractor/integration/manifest/uninstall_manifest.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

enum class Kind { string, stringOrNull, unsigned32, unsigned32ArrayOrNull };

struct Declared {
  std::string_view key;
  Kind kind;
  bool required;
};

// The manifest's members as the document declares them.
constexpr std::array<Declared, 9> kMembers = {{
    {"schema_version", Kind::unsigned32, true},
    {"install_nonce", Kind::string, true},
    {"identifier", Kind::string, true},
    {"name", Kind::string, true},
    {"channel", Kind::string, true},
    {"desktop_shortcut", Kind::string, true},
    {"start_menu_shortcut", Kind::string, true},
    {"install_root_name", Kind::stringOrNull, false},
    {"data_path_versions", Kind::unsigned32ArrayOrNull, false},
}};

// Two required strings read by the member reader alone, other members skipped.
constexpr std::array<hm::JsonField, 2> kStrings = {{
    {"identifier", hm::JsonFieldType::string, true, false},
    {"channel", hm::JsonFieldType::string, true, false},
}};

// What the document holds for one named member, as the JSON reader sees it.
struct Seen {
  std::size_t count = 0;
  hm::JsonValue value;
};

bool isWholeUnsigned32(const nlohmann::json& number) {
  return number.is_number_unsigned() && number.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max();
}

bool hasDeclaredType(Kind kind, hm::JsonValue value) {
  const hm::JsonType t = value.type();
  switch (kind) {
    case Kind::string:
      return t == hm::JsonType::string;
    case Kind::stringOrNull:
      return t == hm::JsonType::string || t == hm::JsonType::null;
    case Kind::unsigned32:
      return t == hm::JsonType::number;
    case Kind::unsigned32ArrayOrNull: {
      if (t == hm::JsonType::null) return true;
      if (t != hm::JsonType::array) return false;
      auto elements = value.elements();
      for (hm::JsonValue element : *elements) {
        if (element.type() != hm::JsonType::number) return false;
      }
      return true;
    }
  }
  return false;
}

// The text of the manifest's member `index` that is a string (required or nullable).
const std::string* textMember(const hm::UninstallManifest& m, std::size_t index) {
  switch (index) {
    case 1: return &m.install_nonce;
    case 2: return &m.identifier;
    case 3: return &m.name;
    case 4: return &m.channel;
    case 5: return &m.desktop_shortcut;
    case 6: return &m.start_menu_shortcut;
    case 7: return m.install_root_name ? &*m.install_root_name : nullptr;
    default: return nullptr;
  }
}

// The library's value of member `index`, when it has one.
const nlohmann::json* libraryValue(const nlohmann::json& library, std::size_t index) {
  if (!library.is_object()) return nullptr;
  auto found = library.find(std::string(kMembers[index].key));
  return found == library.end() ? nullptr : &*found;
}

// The accepted reading gives, for each member, what the document holds once.
void checkValues(const hm::UninstallManifest& got, const std::array<Seen, kMembers.size()>& seen,
                 const nlohmann::json& library) {
  const bool rootNamed = seen[7].count == 1 && !seen[7].value.isNull();
  const bool versionsGiven = seen[8].count == 1 && !seen[8].value.isNull();
  HM_FUZZ_CHECK(got.install_root_name.has_value() == rootNamed);
  HM_FUZZ_CHECK(got.data_path_versions.has_value() == versionsGiven);
  for (std::size_t i = 0; i < kMembers.size(); ++i) {
    const nlohmann::json* value = libraryValue(library, i);
    if (value == nullptr) continue;
    const std::string* text = textMember(got, i);
    if (value->is_string()) HM_FUZZ_CHECK(text != nullptr && *text == value->get<std::string>());
    if (i == 0 && value->is_number_unsigned()) HM_FUZZ_CHECK(got.schema_version == value->get<std::uint64_t>());
    if (i != 8 || !value->is_array()) continue;
    HM_FUZZ_CHECK(got.data_path_versions && got.data_path_versions->size() == value->size());
    for (std::size_t e = 0; e < value->size(); ++e) {
      if ((*value)[e].is_number_unsigned()) {
        HM_FUZZ_CHECK((*got.data_path_versions)[e] == (*value)[e].get<std::uint64_t>());
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = hm::fuzz::asText(data, size);
  auto members = hm::readUninstallManifestMembers(text);

  auto document = hm::JsonDocument::parse(text, std::numeric_limits<std::size_t>::max(), hm::Error::StreamTooLong);
  if (!document) {
    HM_FUZZ_CHECK(!members && members.error() == document.error());
    return 0;
  }
  const hm::JsonValue root = document->root();
  std::array<hm::JsonValue, kStrings.size()> strings;
  const hm::Status stringsRead = hm::readObjectFields(root, kStrings, hm::UnknownKeys::skip, strings);
  if (!root.isObject()) {
    HM_FUZZ_CHECK(!members && members.error() == hm::Error::UnexpectedToken);
    HM_FUZZ_CHECK(!stringsRead && stringsRead.error() == hm::Error::UnexpectedToken);
    return 0;
  }

  std::array<Seen, kMembers.size()> seen{};
  std::array<std::size_t, kStrings.size()> stringCounts{};
  bool stringsWrongType = false;
  auto all = root.members();
  for (const hm::JsonMember member : *all) {
    for (std::size_t i = 0; i < kMembers.size(); ++i) {
      if (member.key == kMembers[i].key && seen[i].count++ == 0) seen[i].value = member.value;
    }
    for (std::size_t i = 0; i < kStrings.size(); ++i) {
      if (member.key == kStrings[i].name) {
        ++stringCounts[i];
        stringsWrongType |= member.value.type() != hm::JsonType::string;
      }
    }
  }

  // The library's reading of the same text, for the values (it keeps a repeated key's last).
  const nlohmann::json library = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  bool duplicate = false, missing = false, wrongType = false, badNumber = false;
  for (std::size_t i = 0; i < kMembers.size(); ++i) {
    duplicate |= seen[i].count > 1;
    missing |= kMembers[i].required && seen[i].count == 0;
    if (seen[i].count == 0) continue;
    wrongType |= !hasDeclaredType(kMembers[i].kind, seen[i].value);
    if (!library.is_object() || !library.contains(kMembers[i].key)) {
      badNumber = true;  // nothing to judge the numbers by: any verdict on them stands
      continue;
    }
    const nlohmann::json& value = library[std::string(kMembers[i].key)];
    if (value.is_number()) badNumber |= !isWholeUnsigned32(value);
    if (value.is_array()) {
      for (const auto& element : value) badNumber |= element.is_number() && !isWholeUnsigned32(element);
    }
  }

  if (members) {
    HM_FUZZ_CHECK(!duplicate && !missing && !wrongType);
    checkValues(*members, seen, library);
  } else {
    const hm::Error error = members.error();
    HM_FUZZ_CHECK(duplicate || missing || wrongType || badNumber);
    HM_FUZZ_CHECK(error != hm::Error::DuplicateField || duplicate);
    HM_FUZZ_CHECK(error != hm::Error::MissingField || missing);
    HM_FUZZ_CHECK(error != hm::Error::UnexpectedToken || wrongType);
    HM_FUZZ_CHECK((error != hm::Error::Overflow && error != hm::Error::InvalidNumber) || badNumber);
    HM_FUZZ_CHECK(error == hm::Error::DuplicateField || error == hm::Error::MissingField ||
                  error == hm::Error::UnexpectedToken || error == hm::Error::Overflow ||
                  error == hm::Error::InvalidNumber);
  }

  // The required string members: exactly when each is there once, as a string.
  const bool stringsFine = stringCounts[0] == 1 && stringCounts[1] == 1 && !stringsWrongType;
  HM_FUZZ_CHECK(stringsRead.has_value() == stringsFine);
  if (stringsRead && library.is_object()) {
    HM_FUZZ_CHECK(*strings[0].asString() == library["identifier"].get<std::string>());
    HM_FUZZ_CHECK(*strings[1].asString() == library["channel"].get<std::string>());
  }
  return 0;
}
