#include "extractor/integration/document_member_reader.h"

#include <algorithm>
#include <limits>
#include <new>

#include "extractor/foundation/json_reader.h"
#include "extractor/foundation/native_files.h"

namespace hm {

Result<std::string> readWholeFileByPath(std::string_view path, std::size_t maxBytes) {
  try {
    FileSystem& fs = nativeFileSystem();
    OpenFileOptions options;
    options.refuseDirectory = true;
    auto file = openFileOwned(fs, FileHandle{}, path, options);
    if (!file) return fail(file.error());
    auto info = fs.stat(file->get());
    if (!info) return fail(info.error());
    if (info->size > maxBytes) return fail(Error::StreamTooLong);
    std::string content(static_cast<std::size_t>(info->size) + 1, '\0');
    std::size_t used = 0;
    for (;;) {
      if (used == content.size()) {
        if (content.size() > maxBytes) return fail(Error::StreamTooLong);
        content.resize(std::min(content.size() * 2, maxBytes + 1));
      }
      auto got = fs.read(file->get(), std::as_writable_bytes(std::span(content).subspan(used)));
      if (!got) return fail(got.error());
      if (*got == 0) break;
      used += *got;
      if (used > maxBytes) return fail(Error::StreamTooLong);
    }
    content.resize(used);
    return content;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Result<std::vector<MemberValue>> readObjectMembers(std::string_view document,
                                                   std::span<const MemberSpec> specs) {
  try {
    auto parsed = JsonDocument::parse(document, std::numeric_limits<std::size_t>::max(),
                                      Error::StreamTooLong);
    if (!parsed) return fail(parsed.error());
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
    HM_TRY(readObjectFields(parsed->root(), fields, UnknownKeys::skip, found));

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
          auto text = json.asString();
          if (!text) return fail(text.error());
          v.text = std::string(*text);
          break;
        }
        case MemberType::unsigned32: {
          auto number = json.asInteger<std::uint32_t>();
          if (!number) return fail(number.error());
          v.number = *number;
          break;
        }
        case MemberType::unsigned32ArrayOrNull: {
          auto elements = json.elements();
          if (!elements) return fail(elements.error());
          for (JsonValue element : *elements) {
            auto number = element.asInteger<std::uint32_t>();
            if (!number) return fail(number.error());
            v.numbers.push_back(*number);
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
    auto values = readObjectMembers(document, specs);
    if (!values) return fail(values.error());
    std::vector<std::string> texts;
    for (MemberValue& v : *values) texts.push_back(std::move(v.text));
    return texts;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace hm
