#include "extractor/integration/manifest/document_member_reader.h"

#include <algorithm>
#include <limits>
#include <new>

#include "extractor/foundation/capped_file_read.h"
#include "extractor/foundation/json_reader.h"
#include "extractor/foundation/native_files.h"

namespace hm {

Result<std::string> readWholeFileByPath(FileSystem& fs, std::string_view path, std::size_t maxBytes) {
  return readRegularFile(fs, FileHandle{}, path, {.maxBytes = maxBytes});
}

Result<std::vector<MemberValue>> readObjectMembers(std::string_view document,
                                                   std::span<const MemberSpec> specs) {
  try {
    HM_TRY_ASSIGN(auto parsed, JsonDocument::parse(document, std::numeric_limits<std::size_t>::max(),
                                      Error::StreamTooLong));
    std::vector<JsonField> fields;
    for (const MemberSpec& spec : specs) {
      JsonField field;
      field.name = spec.key;
      field.required = spec.required;
      switch (spec.type) {
        case MemberType::string:
          field.type = JsonFieldType::string;
          break;
        case MemberType::stringOrNull:
          field.type = JsonFieldType::string;
          field.nullable = true;
          break;
        case MemberType::unsigned32:
          field.type = JsonFieldType::integer;
          break;
        case MemberType::unsigned32ArrayOrNull:
          field.type = JsonFieldType::array;
          field.nullable = true;
          break;
      }
      fields.push_back(field);
    }
    std::vector<JsonValue> found(specs.size());
    HM_TRY(readObjectFields(parsed.root(), fields, UnknownKeys::skip, found));

    std::vector<MemberValue> values(specs.size());
    for (std::size_t i = 0; i < specs.size(); ++i) {
      MemberValue& v = values[i];
      const JsonValue& json = found[i];
      if (!json.present()) continue;
      v.present = true;
      if (json.isNull()) {
        v.isNull = true;
        continue;
      }
      switch (specs[i].type) {
        case MemberType::string:
        case MemberType::stringOrNull: {
          HM_TRY_ASSIGN(auto text, json.asString());
          v.text = std::string(text);
          break;
        }
        case MemberType::unsigned32: {
          HM_TRY_ASSIGN(auto number, json.asInteger<std::uint32_t>());
          v.number = number;
          break;
        }
        case MemberType::unsigned32ArrayOrNull: {
          HM_TRY_ASSIGN(auto elements, json.elements());
          for (JsonValue element : elements) {
            HM_TRY_ASSIGN(auto number, element.asInteger<std::uint32_t>());
            v.numbers.push_back(number);
          }
          break;
        }
      }
    }
    return values;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Result<std::vector<std::string>> readStringMembers(std::string_view document,
                                                   std::initializer_list<std::string_view> keys) {
  try {
    std::vector<MemberSpec> specs;
    for (std::string_view key : keys) specs.push_back({key, MemberType::string, true});
    HM_TRY_ASSIGN(auto values, readObjectMembers(document, specs));
    std::vector<std::string> texts;
    for (MemberValue& v : values) texts.push_back(std::move(v.text));
    return texts;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace hm
