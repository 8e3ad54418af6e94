// The launcher's command lines: the split of its own and the lines it builds for the
// main process and for the uninstall manager. Input: a flag byte, then parts (two length
// bytes, then the bytes): the launcher folder, an install root, then either the launcher's
// whole command line (flag bit 0 set) or one part per argument. Properties:
//   - a line the launcher builds, split again by the Windows rules, gives back its
//     arguments, and a split line built again and split gives the same arguments;
//   - the main process receives the launcher's arguments after its own, unchanged;
//   - what the launcher asks of the uninstall manager ("--uninstall" forwarded, or the
//     bootstrap of the install records) is, as the extractor reads it, that command.

#include <string>
#include <vector>

#include "extractor/entry/extractor_command.h"
#include "launcher/command_line.h"
#include "launcher/install_records.h"
#include "launcher/main_process.h"
#include "tests/fuzz/extractor_command_text.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr std::string_view kWords[] = {"--uninstall", "--quiet", "--delete-data", "--", "", "a b", "\\\"", "\\"};

bool buildable(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg.find('\0') != std::string::npos) return false;
  }
  return args[0].find('"') == std::string::npos;
}

// Builds `args` into one line and splits it again; the line must be buildable.
std::vector<std::string> throughTheLine(const std::vector<std::string>& args) {
  auto line = hm::launcher::buildChildCommandLine(args);
  HM_FUZZ_CHECK(line.has_value());
  return hm::launcher::splitCommandLine(*line);
}

// The extractor's reading of a command line the launcher built for it.
std::string asTheExtractorReadsIt(const std::vector<std::string>& command) {
  const std::vector<std::string> words = throughTheLine(command);
  HM_FUZZ_CHECK(words == command);
  const std::vector<std::string> afterProgram(words.begin() + 1, words.end());
  auto parsed = hm::parseModeArguments(afterProgram, words[0]);
  return parsed ? hm::fuzz::commandText(*parsed) : std::string(hm::errorName(parsed.error()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool wholeLine = (data[0] & 1) != 0;
  std::string_view input = hm::fuzz::asText(data + 1, size - 1);
  const std::string launcherFolder(hm::fuzz::takePart(input, 512));
  const std::string installRoot(hm::fuzz::takePart(input, 512));

  std::vector<std::string> args;
  if (wholeLine) {
    args = hm::launcher::splitCommandLine(input);
    HM_FUZZ_CHECK(!args.empty());
    // Argument 0 loses its quotes and nothing else can hold a NUL the line did not.
    HM_FUZZ_CHECK(args[0].find('"') == std::string::npos);
    if (buildable(args)) HM_FUZZ_CHECK(throughTheLine(args) == args);
  } else {
    while (!input.empty() && args.size() < 8) {
      std::string_view part = hm::fuzz::takePart(input, 256);
      const auto selector = part.empty() ? std::size(kWords) : static_cast<unsigned char>(part[0]);
      args.emplace_back(selector < std::size(kWords) ? kWords[selector] : part);
    }
    if (args.empty()) return 0;
    auto line = hm::launcher::buildChildCommandLine(args);
    HM_FUZZ_CHECK(line.has_value() == buildable(args));
    if (line) HM_FUZZ_CHECK(hm::launcher::splitCommandLine(*line) == args);
  }

  const std::vector<std::string> forwarded(args.begin() + 1, args.end());
  if (!forwarded.empty() && forwarded.front() == "--uninstall") {
    auto form = hm::launcher::matchUninstallForm(forwarded);
    if (form && !installRoot.empty() && installRoot.find_first_of(std::string_view("\"\0", 2)) == std::string::npos) {
      const bool quiet = forwarded.size() >= 2;
      const bool deleteData = forwarded.size() == 3;
      HM_FUZZ_CHECK(asTheExtractorReadsIt(hm::launcher::uninstallManagerCommand(installRoot, *form)) ==
                    std::string("uninstall") + (quiet ? " true" : " false") + (deleteData ? " true" : " false"));
    }
  } else if (launcherFolder.find_first_of(std::string_view("\"\0", 2)) == std::string::npos) {
    for (auto kind : {hm::launcher::MainProcessKind::Bun, hm::launcher::MainProcessKind::Go}) {
      std::vector<std::string> child = hm::launcher::mainProcessArguments(kind, launcherFolder);
      const std::size_t own = child.size();
      child.insert(child.end(), forwarded.begin(), forwarded.end());
      if (!buildable(child)) continue;
      const std::vector<std::string> received = throughTheLine(child);
      HM_FUZZ_CHECK(received.size() == own + forwarded.size());
      HM_FUZZ_CHECK(std::vector<std::string>(received.begin() + own, received.end()) == forwarded);
    }
  }

  // The bootstrap of the install records names the root the launcher derived.
  if (!installRoot.empty() && launcherFolder.find_first_of(std::string_view("\"\0", 2)) == std::string::npos &&
      installRoot.find('\0') == std::string::npos) {
    HM_FUZZ_CHECK(asTheExtractorReadsIt(hm::launcher::bootstrapInstallCommand(launcherFolder, installRoot)) ==
                  "bootstrap-install " + hm::fuzz::jsonQuoted(installRoot));
  }
  return 0;
}
