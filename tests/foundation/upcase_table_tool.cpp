// Writes extractor/foundation/file_name_upcase_table.cpp to standard output: what
// RtlUpcaseUnicodeChar, the upcase table behind Windows' comparison of file names, answers
// for each of the 65,536 UTF-16 code units, keeping those it changes. Run under Wine by
// scripts/generate-upcase-table; the file it writes is committed, so the native build
// folds names as Windows does. The table must stay inside the Basic Multilingual Plane's
// characters (no surrogate in or out), which the file name comparison relies on.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <utility>
#include <vector>

extern "C" WCHAR NTAPI RtlUpcaseUnicodeChar(WCHAR source);

namespace {

bool isSurrogate(unsigned unit) { return unit >= 0xD800 && unit <= 0xDFFF; }

}  // namespace

int wmain() {
  _setmode(_fileno(stdout), _O_BINARY);  // the file keeps Unix line ends
  std::vector<std::pair<unsigned, unsigned>> pairs;
  for (unsigned unit = 0; unit < 0x10000; ++unit) {
    const unsigned upper = RtlUpcaseUnicodeChar(static_cast<WCHAR>(unit));
    if (upper == unit) continue;
    if (isSurrogate(unit) || isSurrogate(upper)) {
      std::fprintf(stderr, "upcase-table-tool: U+%04X folds to U+%04X, a surrogate\n", unit, upper);
      return 1;
    }
    pairs.emplace_back(unit, upper);
  }
  std::printf(
      "// The file system's upcase table: every UTF-16 code unit that Windows' comparison of\n"
      "// file names changes (%zu of them), with the unit it compares as. Generated under Wine by\n"
      "// scripts/generate-upcase-table (tests/foundation/upcase_table_tool.cpp) from what\n"
      "// RtlUpcaseUnicodeChar answers; not edited by hand. tests/foundation/\n"
      "// file_name_case_windows_test.cpp checks it against the Windows calls.\n"
      "\n"
      "#include \"extractor/foundation/file_name_upcase_table.h\"\n"
      "\n"
      "namespace hm {\n"
      "\n"
      "// clang-format off\n"
      "const UpcasePair kFileNameUpcasePairs[] = {\n",
      pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    std::printf("%s{0x%04X, 0x%04X},%s", i % 6 == 0 ? "    " : " ", pairs[i].first, pairs[i].second,
                i % 6 == 5 || i + 1 == pairs.size() ? "\n" : "");
  }
  std::printf(
      "};\n"
      "// clang-format on\n"
      "\n"
      "const std::size_t kFileNameUpcasePairCount = sizeof kFileNameUpcasePairs / sizeof kFileNameUpcasePairs[0];\n"
      "\n"
      "}  // namespace hm\n");
  return 0;
}
