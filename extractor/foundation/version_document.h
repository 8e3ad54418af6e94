#pragma once
// The one reader of an application bundle's "Resources/version.json": one size cap, one
// table of its keys and, for each reader of the document, how much it asks of each key.
//
// A reader names its demands in a `VersionReading`. A key it skips is not looked at (any
// value, any number of times); a key it reads follows the JSON layer's member rules: given
// twice `DuplicateField`, a value of another type `UnexpectedToken`, a required key absent
// `MissingField` and null `UnexpectedToken`, an optional one absent or null means none.
// Keys the table does not hold are skipped with their values. What the values mean (equal
// to what, by which rule) is the reader's to judge, under its own error names.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "extractor/foundation/error.h"
#include "extractor/foundation/json_reader.h"

namespace hm {

// Every reader reads the document whole, at most this many bytes.
inline constexpr std::uint64_t kVersionDocumentCap = 1048576;

// The update service used when a managed bundle names none.
inline constexpr std::string_view kDefaultUpdateApiUrl = "https://updates.hollowmere.dev";

// The keys of the document. "managed" is an object with keys of its own ("appId" required,
// "apiUrl" optional and not null, "baseUrl" optional); every other key is a string.
enum class VersionKey : std::uint8_t {
  identifier,
  channel,
  version,
  hash,
  name,
  displayName,
  baseUrl,
  managed,
};
inline constexpr std::size_t kVersionKeyCount = 8;

// How much one reader asks of one key.
enum class KeyDemand : std::uint8_t { skipped, optional, required };

struct VersionReading {
  // By `VersionKey`.
  std::array<KeyDemand, kVersionKeyCount> demands{};
  // The reader's name for a text over `kVersionDocumentCap`.
  Error tooLarge = Error::StreamTooLong;

  constexpr KeyDemand operator[](VersionKey key) const noexcept {
    return demands[static_cast<std::size_t>(key)];
  }
  // The same reading with `keys` asked as `demand`.
  constexpr VersionReading asking(std::initializer_list<VersionKey> keys, KeyDemand demand) const noexcept {
    VersionReading changed = *this;
    for (VersionKey key : keys) changed.demands[static_cast<std::size_t>(key)] = demand;
    return changed;
  }
};

// `a` asks of every key at least what `b` asks, so every document that `a` reads, `b`
// reads too, with the same values.
constexpr bool asksAtLeast(const VersionReading& a, const VersionReading& b) noexcept {
  for (std::size_t i = 0; i < kVersionKeyCount; ++i) {
    if (a.demands[i] < b.demands[i]) return false;
  }
  return true;
}

// The readers of the document.
//
// The installed-version rule: what a folder must hold to be kept as the installed version
// (the installer, every update route and recovery ask it before they keep, restore or give
// up a copy of "app"; the update plan check reads the installed names by it).
inline constexpr VersionReading kInstalledVersionReading =
    VersionReading{.tooLarge = Error::StreamTooLong}
        .asking({VersionKey::identifier, VersionKey::channel, VersionKey::version, VersionKey::name},
                KeyDemand::required)
        .asking({VersionKey::displayName}, KeyDemand::optional);
// The whole record, as update preparation reads the installed bundle.
inline constexpr VersionReading kBundleMetadataReading =
    VersionReading{.tooLarge = Error::UpdateDocumentTooLarge}
        .asking({VersionKey::identifier, VersionKey::channel, VersionKey::version, VersionKey::hash},
                KeyDemand::required)
        .asking({VersionKey::name, VersionKey::displayName, VersionKey::baseUrl, VersionKey::managed},
                KeyDemand::optional);
// A build that update execution is to swap in: the installed-version rule, and the build
// hash and the displayName it integrates the new version under.
inline constexpr VersionReading kStagedBuildReading =
    kInstalledVersionReading.asking({VersionKey::hash, VersionKey::displayName}, KeyDemand::required);
// A build that update preparation stages: the whole record, and everything execution will
// ask of it.
inline constexpr VersionReading kPreparedBuildReading =
    kBundleMetadataReading.asking({VersionKey::name, VersionKey::displayName}, KeyDemand::required);
// The bootstrap install's integration request: the installed names and an optional hash.
inline constexpr VersionReading kBootstrapReading =
    kInstalledVersionReading.asking({VersionKey::hash}, KeyDemand::optional);
// The version shown in the list of installed programs.
inline constexpr VersionReading kDisplayVersionReading =
    VersionReading{.tooLarge = Error::StreamTooLong}.asking({VersionKey::version}, KeyDemand::required);

// Whatever lets a build become "app" reads at least what the installed-version rule reads,
// and preparation at least what execution will.
static_assert(asksAtLeast(kStagedBuildReading, kInstalledVersionReading));
static_assert(asksAtLeast(kPreparedBuildReading, kStagedBuildReading));

struct ManagedUpdateMetadata {
  std::string appId;
  std::string apiUrl;                  // kDefaultUpdateApiUrl when absent
  std::optional<std::string> baseUrl;  // absent or null: none
};

// One document as one reading took it. Texts are views into the document and live as long
// as this record (moving it keeps them valid).
class VersionDocument {
 public:
  // Parses `text` as one JSON object followed by nothing but white space, by `reading`.
  // Over `kVersionDocumentCap` bytes: `reading.tooLarge`, before anything is parsed.
  // "managed" is judged where it stands, before the members after it.
  static Result<VersionDocument> read(std::string_view text, const VersionReading& reading);

  const VersionReading& reading() const noexcept { return reading_; }

  // A string key's text; nullopt when the key was absent, null or skipped.
  std::optional<std::string_view> text(VersionKey key) const noexcept {
    return texts_[static_cast<std::size_t>(key)];
  }
  // The text of a string key this reading requires.
  std::string_view required(VersionKey key) const noexcept { return text(key).value_or(std::string_view{}); }

  // The "managed" record; none when absent, null or skipped.
  const std::optional<ManagedUpdateMetadata>& managed() const noexcept { return managed_; }
  std::optional<ManagedUpdateMetadata> takeManaged() noexcept { return std::move(managed_); }

 private:
  VersionDocument(JsonDocument json, const VersionReading& reading) noexcept
      : json_(std::move(json)), reading_(reading) {}
  JsonDocument json_;
  VersionReading reading_;
  std::array<std::optional<std::string_view>, kVersionKeyCount> texts_{};
  std::optional<ManagedUpdateMetadata> managed_;
};

}  // namespace hm
