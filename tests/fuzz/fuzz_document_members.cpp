// The typed member reader of the integration documents against the JSON reader it stands
// on and the JSON library. The input is the document. Its verdict is the JSON reader's
// wherever that one refuses the text; otherwise it accepts exactly when the object holds
// each named member at most once, every required one, each of its declared type and
// every number a whole one that fits 32 bits, and then it gives the library's values;
// each error it names has its cause in the document.

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "extractor/foundation/json_reader.h"
#include "extractor/integration/manifest/document_member_reader.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr std::array<hm::MemberSpec, 4> kSpecs = {{
    {"name", hm::MemberType::string, true},
    {"install_root_name", hm::MemberType::stringOrNull, false},
    {"schema_version", hm::MemberType::unsigned32, true},
    {"data_path_versions", hm::MemberType::unsigned32ArrayOrNull, false},
}};

// What the document holds for one named member, as the JSON reader sees it.
struct Seen {
  std::size_t count = 0;
  hm::JsonValue value;
};

bool isWholeUnsigned32(const nlohmann::json& number) {
  return number.is_number_unsigned() && number.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max();
}

bool hasDeclaredType(hm::MemberType type, hm::JsonValue value) {
  const hm::JsonType t = value.type();
  switch (type) {
    case hm::MemberType::string:
      return t == hm::JsonType::string;
    case hm::MemberType::stringOrNull:
      return t == hm::JsonType::string || t == hm::JsonType::null;
    case hm::MemberType::unsigned32:
      return t == hm::JsonType::number;
    case hm::MemberType::unsigned32ArrayOrNull: {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = hm::fuzz::asText(data, size);
  auto members = hm::readObjectMembers(text, kSpecs);
  auto strings = hm::readStringMembers(text, {"identifier", "channel"});

  auto document = hm::JsonDocument::parse(text, std::numeric_limits<std::size_t>::max(), hm::Error::StreamTooLong);
  if (!document) {
    HM_FUZZ_CHECK(!members && members.error() == document.error());
    HM_FUZZ_CHECK(!strings && strings.error() == document.error());
    return 0;
  }
  const hm::JsonValue root = document->root();
  if (!root.isObject()) {
    HM_FUZZ_CHECK(!members && members.error() == hm::Error::UnexpectedToken);
    HM_FUZZ_CHECK(!strings && strings.error() == hm::Error::UnexpectedToken);
    return 0;
  }

  std::array<Seen, kSpecs.size()> seen{};
  std::array<std::size_t, 2> stringCounts{};
  bool stringsWrongType = false;
  auto all = root.members();
  for (const hm::JsonMember member : *all) {
    for (std::size_t i = 0; i < kSpecs.size(); ++i) {
      if (member.key == kSpecs[i].key && seen[i].count++ == 0) seen[i].value = member.value;
    }
    for (std::size_t i = 0; i < 2; ++i) {
      if (member.key == (i == 0 ? "identifier" : "channel")) {
        ++stringCounts[i];
        stringsWrongType |= member.value.type() != hm::JsonType::string;
      }
    }
  }

  // The library's reading of the same text, for the values (it keeps a repeated key's last).
  const nlohmann::json library = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  bool duplicate = false, missing = false, wrongType = false, badNumber = false;
  for (std::size_t i = 0; i < kSpecs.size(); ++i) {
    duplicate |= seen[i].count > 1;
    missing |= kSpecs[i].required && seen[i].count == 0;
    if (seen[i].count == 0) continue;
    wrongType |= !hasDeclaredType(kSpecs[i].type, seen[i].value);
    if (!library.is_object() || !library.contains(kSpecs[i].key)) {
      badNumber = true;  // nothing to judge the numbers by: any verdict on them stands
      continue;
    }
    const nlohmann::json& value = library[std::string(kSpecs[i].key)];
    if (value.is_number()) badNumber |= !isWholeUnsigned32(value);
    if (value.is_array()) {
      for (const auto& element : value) badNumber |= element.is_number() && !isWholeUnsigned32(element);
    }
  }

  if (members) {
    HM_FUZZ_CHECK(!duplicate && !missing && !wrongType);
    for (std::size_t i = 0; i < kSpecs.size(); ++i) {
      const hm::MemberValue& got = (*members)[i];
      HM_FUZZ_CHECK(got.present == (seen[i].count == 1));
      if (!got.present) continue;
      HM_FUZZ_CHECK(got.isNull == seen[i].value.isNull());
      if (got.isNull || !library.is_object()) continue;
      const nlohmann::json& value = library[std::string(kSpecs[i].key)];
      if (value.is_string()) HM_FUZZ_CHECK(got.text == value.get<std::string>());
      if (value.is_number_unsigned()) HM_FUZZ_CHECK(got.number == value.get<std::uint64_t>());
      if (value.is_array()) {
        HM_FUZZ_CHECK(got.numbers.size() == value.size());
        for (std::size_t e = 0; e < value.size(); ++e) {
          if (value[e].is_number_unsigned()) HM_FUZZ_CHECK(got.numbers[e] == value[e].get<std::uint64_t>());
        }
      }
    }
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
  HM_FUZZ_CHECK(strings.has_value() == stringsFine);
  if (strings && library.is_object()) {
    HM_FUZZ_CHECK((*strings)[0] == library["identifier"].get<std::string>());
    HM_FUZZ_CHECK((*strings)[1] == library["channel"].get<std::string>());
  }
  return 0;
}
