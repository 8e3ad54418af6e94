// The extractor's choice of its one mode from the arguments after the program name, the
// preview variable and the program's own path, against the argument grammar written out
// as a table of forms. Input: a flag byte (bit 0: the preview variable is defined, bit 1:
// reading the own path fails), then parts (two length bytes, then the bytes): the preview
// value, the own path, then one part per argument. An argument part whose first byte is
// below the number of known words stands for that word, so that the fuzzer meets the
// grammar's forms and their near misses often. The chosen command, or the error, is the
// table's; the own path is read exactly when the decision needs it.

#include <optional>
#include <string>
#include <vector>

#include "extractor/entry/extractor_command.h"
#include "tests/fuzz/extractor_command_text.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr std::string_view kWords[] = {
    "--prepare-update", "--apply-update", "--quiet", "--uninstall", "--delete-data",
    "--refresh-registration", "--bootstrap-install", "--refresh-registration-from-update",
    "--cleanup-uninstaller", "", "uninstall.exe", "--QUIET",
};

// A form's place: a word that must stand there byte for byte, or a value.
enum class Value { none, any, nonEmpty };
struct Place {
  std::string_view word;
  Value value = Value::none;
};
constexpr Place kAny{"", Value::any};
constexpr Place kRoot{"", Value::nonEmpty};

struct Form {
  std::vector<Place> places;
  // The command's text, given the values in order.
  std::string (*text)(const std::vector<std::string>& values);
};

std::string q(const std::string& s) { return hm::fuzz::jsonQuoted(s); }

const std::vector<Form>& updateForms() {
  static const std::vector<Form> forms = {
      {{{"--prepare-update"}, kAny, {"--quiet"}}, [](const auto& v) { return "prepare-update " + q(v[0]); }},
      {{{"--apply-update"}, kAny, {"--quiet"}}, [](const auto& v) { return "apply-update " + q(v[0]); }},
  };
  return forms;
}

const std::vector<Form>& otherForms() {
  static const std::vector<Form> forms = {
      {{{"--uninstall"}}, [](const auto&) { return std::string("uninstall false false"); }},
      {{{"--uninstall"}, {"--quiet"}}, [](const auto&) { return std::string("uninstall true false"); }},
      {{{"--uninstall"}, {"--quiet"}, {"--delete-data"}}, [](const auto&) { return std::string("uninstall true true"); }},
      {{{"--quiet"}}, [](const auto&) { return std::string("uninstall true false"); }},
      {{{"--quiet"}, {"--delete-data"}}, [](const auto&) { return std::string("uninstall true true"); }},
      {{{"--refresh-registration"}}, [](const auto&) { return std::string("refresh-registration"); }},
      {{{"--refresh-registration"}, {"--quiet"}}, [](const auto&) { return std::string("refresh-registration"); }},
      {{{"--bootstrap-install"}, kRoot, {"--quiet"}}, [](const auto& v) { return "bootstrap-install " + q(v[0]); }},
      {{{"--refresh-registration-from-update"}, kRoot, {"--quiet"}},
       [](const auto& v) { return "refresh-registration-from-update " + q(v[0]); }},
      {{{"--cleanup-uninstaller"}, kAny, kAny, kAny},
       [](const auto& v) { return "cleanup-uninstaller " + q(v[0]) + " " + q(v[1]) + " " + q(v[2]) + " false"; }},
      {{{"--cleanup-uninstaller"}, kAny, kAny, kAny, {"--delete-data"}},
       [](const auto& v) { return "cleanup-uninstaller " + q(v[0]) + " " + q(v[1]) + " " + q(v[2]) + " true"; }},
  };
  return forms;
}

std::optional<std::string> matchForms(const std::vector<Form>& forms, const std::vector<std::string>& args) {
  for (const Form& form : forms) {
    if (form.places.size() != args.size()) continue;
    std::vector<std::string> values;
    bool fits = true;
    for (std::size_t i = 0; i < args.size() && fits; ++i) {
      const Place& place = form.places[i];
      if (place.value == Value::none) {
        fits = args[i] == place.word;
      } else {
        fits = place.value == Value::any || !args[i].empty();
        values.push_back(args[i]);
      }
    }
    if (fits) return form.text(values);
  }
  return std::nullopt;
}

bool isUninstallManagerName(std::string_view path) {
  while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.remove_suffix(1);
  const std::size_t slash = path.find_last_of("\\/");
  std::string leaf(slash == std::string_view::npos ? path : path.substr(slash + 1));
  for (char& c : leaf) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return leaf == "uninstall.exe";
}

// The decision as the grammar tables give it: the command's text or the error's name.
std::string expected(const std::vector<std::string>& args, std::optional<std::string_view> preview,
                     std::string_view ownPath, bool ownPathFails) {
  if (!args.empty() && (args[0] == "--prepare-update" || args[0] == "--apply-update")) {
    return matchForms(updateForms(), args).value_or("InvalidArguments");
  }
  if (preview) {
    if (*preview == "all" || *preview == "error") return "ui-preview " + std::string(*preview);
    return "InvalidInstallerUiPreview";
  }
  if (ownPathFails) return "AccessDenied";
  if (args.empty()) return isUninstallManagerName(ownPath) ? "uninstall false false" : "install";
  return matchForms(otherForms(), args).value_or("InvalidArguments");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool previewDefined = (data[0] & 1) != 0;
  const bool ownPathFails = (data[0] & 2) != 0;
  std::string_view input = hm::fuzz::asText(data + 1, size - 1);
  const std::string_view previewValue = hm::fuzz::takePart(input, 64);
  const std::string ownPath(hm::fuzz::takePart(input, 512));
  std::vector<std::string> args;
  while (!input.empty() && args.size() < 8) {
    std::string_view part = hm::fuzz::takePart(input, 256);
    const auto selector = part.empty() ? std::size(kWords) : static_cast<unsigned char>(part[0]);
    args.emplace_back(selector < std::size(kWords) ? kWords[selector] : part);
  }
  const std::optional<std::string_view> preview =
      previewDefined ? std::optional<std::string_view>(previewValue) : std::nullopt;

  int ownPathReads = 0;
  auto chosen = hm::selectExtractorCommand(args, preview, [&]() -> hm::Result<std::string> {
    ++ownPathReads;
    if (ownPathFails) return hm::fail(hm::Error::AccessDenied);
    return ownPath;
  });
  const std::string got = chosen ? hm::fuzz::commandText(*chosen) : std::string(hm::errorName(chosen.error()));
  HM_FUZZ_CHECK(got == expected(args, preview, ownPath, ownPathFails));

  // The own path is read once, and only when neither an update mode nor the preview
  // variable decided.
  const bool updateWord = !args.empty() && (args[0] == "--prepare-update" || args[0] == "--apply-update");
  HM_FUZZ_CHECK(ownPathReads == (updateWord || preview ? 0 : 1));
  return 0;
}
