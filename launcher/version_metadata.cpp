/*
 * Parses the version document in one streaming pass and checks the collected texts afterwards. The
 * reader receives parser callbacks and tracks the nesting depth and the current top-level key to
 * decide what to store, skip or refuse. A callback returning false stops the parse, and the
 * recorded error becomes the result. Name and channel rules are applied only once the JSON itself
 * has been accepted.
 */
#include "launcher/version_metadata.h"

#include <nlohmann/json.hpp>

#include <array>
#include <new>

#include "launcher/launcher_json.h"
#include "launcher/launcher_names.h"

namespace hm::launcher {
namespace {

// The order must match kFieldNames, since the values index the arrays. Other is -1 and must be
// ruled out before indexing.
enum Field : int { Identifier, Channel, Name, DisplayName, Hash, FieldCount, Other = -1 };

constexpr std::array<std::string_view, FieldCount> kFieldNames = {"identifier", "channel", "name", "displayName",
                                                                  "hash"};

// Streams the document once: only the five members of the top-level object are taken,
// every other value is passed over however deep it is.
class VersionMetadataReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit VersionMetadataReader(std::size_t inputSize) : inputSize_(inputSize) {}

  std::optional<LauncherError> error;
  std::array<std::optional<std::string>, FieldCount> values;
  // Kept apart from `values` because an optional null stores no text but still counts:
  // {"name":null,"name":"x"} is a duplicate.
  std::array<bool, FieldCount> seen{};

  bool null() override { return scalar(Value::Null, nullptr); }
  bool boolean(bool) override { return scalar(Value::Other, nullptr); }
  bool number_integer(number_integer_t) override { return scalar(Value::Other, nullptr); }
  bool number_unsigned(number_unsigned_t) override { return scalar(Value::Other, nullptr); }
  bool number_float(number_float_t, const string_t&) override { return scalar(Value::Other, nullptr); }
  bool string(string_t& text) override { return scalar(Value::String, &text); }
  bool binary(binary_t&) override { return scalar(Value::Other, nullptr); }

  bool start_object(std::size_t) override { return container(); }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return refuse(LauncherError::UnexpectedToken);
    return container();
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    // Keys inside nested values leave current_ alone. Such values are entered only under an
    // unknown key, so it stays Other until the next top-level key.
    if (depth_ != 1) return true;
    current_ = Other;
    for (int f = 0; f < FieldCount; ++f) {
      if (name == kFieldNames[static_cast<std::size_t>(f)]) current_ = f;
    }
    if (current_ != Other) {
      if (seen[static_cast<std::size_t>(current_)]) return refuse(LauncherError::DuplicateField);
      seen[static_cast<std::size_t>(current_)] = true;
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    if (error) return false;
    // The first error wins. After the top-level object has closed, a parser complaint means
    // trailing content. Before that, a position beyond the input size means the text ran out:
    // `{"a":1` has 6 bytes and fails at position 7.
    if (finished_) {
      error = LauncherError::UnexpectedToken;
    } else if (position > inputSize_) {
      error = LauncherError::UnexpectedEndOfInput;
    } else {
      error = LauncherError::SyntaxError;
    }
    return false;
  }

 private:
  bool refuse(LauncherError e) {
    if (!error) error = e;
    return false;
  }

  enum class Value { String, Null, Other };

  // A value that is not an object or array.
  bool scalar(Value value, string_t* text) {
    if (depth_ == 0) return refuse(LauncherError::UnexpectedToken);
    // Deeper values and values of unknown keys are accepted and dropped.
    if (depth_ != 1 || current_ == Other) return true;
    const auto field = static_cast<std::size_t>(current_);
    const bool required = current_ == Identifier || current_ == Channel;
    if (value == Value::String) {
      values[field] = std::move(*text);
      return true;
    }
    // A null optional field stays absent, while a null identifier or channel falls through to the
    // refusal, as do numbers and booleans.
    if (value == Value::Null && !required) return true;
    return refuse(LauncherError::UnexpectedToken);
  }

  bool container() {
    // A known field cannot hold an object or array. At depth 0 this admits the top-level object,
    // because start_array has already refused an array there.
    if (depth_ == 1 && current_ != Other) return refuse(LauncherError::UnexpectedToken);
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (depth_ == 0) finished_ = true;
    return true;
  }

 private:
  std::size_t inputSize_;
  int depth_ = 0;
  int current_ = Other;
  bool finished_ = false;
};

}  // namespace

LResult<LauncherVersionMetadata> parseLauncherVersionMetadata(std::string_view bytes) {
  // Runs before the parser, so text refused here gives SyntaxError whatever else is wrong with it.
  if (!isAcceptedJsonText(bytes)) return lfail(LauncherError::SyntaxError);
  try {
    VersionMetadataReader reader(bytes.size());
    const bool ok = nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &reader);
    if (reader.error) return lfail(*reader.error);
    if (!ok) return lfail(LauncherError::SyntaxError);
    // A required field marked as seen also has its text, because any other value type has already
    // ended the parse. The dereferences below rely on this.
    if (!reader.seen[Identifier] || !reader.seen[Channel]) return lfail(LauncherError::MissingField);

    LauncherVersionMetadata metadata;
    metadata.identifier = std::move(*reader.values[Identifier]);
    metadata.channel = std::move(*reader.values[Channel]);
    metadata.name = std::move(reader.values[Name]);
    metadata.displayName = std::move(reader.values[DisplayName]);
    metadata.hash = std::move(reader.values[Hash]);

    // An absent optional passes, but one that is present must be a valid segment.
    const auto optionalOk = [](const std::optional<std::string>& text) {
      return !text || isValidPathSegment(*text);
    };
    if (!isValidPathSegment(metadata.identifier) || !isKnownChannel(metadata.channel) ||
        !optionalOk(metadata.name) || !optionalOk(metadata.displayName) || !optionalOk(metadata.hash)) {
      return lfail(LauncherError::InvalidInstallIdentity);
    }
    return metadata;
  } catch (const std::bad_alloc&) {
    return lfail(LauncherError::OutOfMemory);
  }
}

void freeLauncherVersionMetadata(LauncherVersionMetadata& metadata) noexcept {
  metadata = LauncherVersionMetadata{};
}

}  // namespace hm::launcher
