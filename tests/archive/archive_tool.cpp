// archive-tool: drives the archive code from a shell (tests, benchmarks, reviews).
//   archive-tool extract ARCHIVE STAGE   unpack ARCHIVE (.tar or .tar.zst) into the existing
//                                        folder STAGE; the recipe JSON goes to stdout
//   archive-tool record ARCHIVE          the recipe only; nothing is written
//   archive-tool rebuild RECIPE TREE OUT the archive's exact tar bytes into the file OUT
//   archive-tool verify RECIPE TREE      prove TREE is exactly what RECIPE describes
// TREE is the tree's top-level folder itself. Exit 0, or "error: NAME" and exit 1.
#include <windows.h>
#include <psapi.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "extractor/archive/archive_rebuild.h"
#include "extractor/archive/file_streams.h"
#include "extractor/archive/recipe.h"
#include "extractor/archive/tar_extractor.h"
#include "extractor/archive/zstd_stream_reader.h"
#include "extractor/foundation/native_files.h"
#include "extractor/foundation/rooted_access.h"
#include "extractor/foundation/wide_text.h"

namespace {

using namespace hm;

// 1 MiB, used for the compressed input, the decoded stream and the rebuilt output alike. Unpacking
// a .zst file therefore holds two such buffers.
constexpr std::size_t kReadBuffer = 1 << 20;

// Makes a command-line path absolute, because the tool opens paths with an empty parent handle. On
// success the call returns the length without the terminator, which the resize cuts to; on failure
// it returns 0 and the result is an empty string.
std::string absolutePath(const wchar_t* path) {
  std::wstring full(32768, L'\0');
  DWORD n = GetFullPathNameW(path, static_cast<DWORD>(full.size()), full.data(), nullptr);
  full.resize(n);
  return fromWide(full);
}

// The parent folder of an absolute path and its last component.
Result<std::pair<UniqueFileHandle, std::string>> openParent(FileSystem& fs, const std::string& path) {
  // Both separators are accepted. A path without one has no parent to open and is refused as
  // InvalidPath.
  std::size_t slash = path.find_last_of("\\/");
  if (slash == std::string::npos) return fail(Error::InvalidPath);
  std::string parent = path.substr(0, slash);
  // For "C:\out.tar" the text before the slash is "C:", which Windows reads as the current folder
  // of drive C. Adding the backslash makes it the drive's root.
  if (parent.size() == 2 && parent[1] == ':') parent += '\\';
  auto dir = openDirectoryOwned(fs, FileHandle{}, parent);
  if (!dir) return fail(dir.error());
  // The caller owns the parent handle through the pair and must keep the pair alive while it uses
  // the raw handle from it.
  return std::pair<UniqueFileHandle, std::string>(std::move(*dir), path.substr(slash + 1));
}

// Sends the recipe JSON straight to the process's standard output handle, past the C library's
// stdout buffer.
class StdoutWriter final : public ByteWriter {
 public:
  Status write(std::span<const std::byte> bytes) override {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    while (!bytes.empty()) {
      // WriteFile takes a 32-bit length, so larger spans are cut into chunks of at most 1 MiB.
      DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
      DWORD written = 0;
      // A successful write of zero bytes is treated as a failure, since the loop would otherwise
      // make no progress and not end.
      if (!WriteFile(out, bytes.data(), chunk, &written, nullptr) || written == 0) {
        return fail(Error::Unexpected);
      }
      // Advances by what was really written, so a short write is continued from the right byte.
      bytes = bytes.subspan(written);
    }
    return {};
  }
};

Result<ParsedRecipe> readArchive(FileSystem& fs, const std::string& archivePath,
                                 ExtractionTarget* target) {
  auto file = openFileOwned(fs, FileHandle{}, archivePath);
  if (!file) return fail(file.error());
  auto info = fs.stat(file->get());
  if (!info) return fail(info.error());
  if (info->kind != FileKind::file) return fail(Error::NotRegularFile);
  FileByteReader raw(fs, file->get());
  if (archivePath.ends_with(".zst")) {
    BufferedByteReader compressed(raw, kReadBuffer);
    auto decoder = ZstdStreamReader::open(compressed);
    if (!decoder) return fail(decoder.error());
    BufferedByteReader decoded(**decoder, kReadBuffer);
    auto recipe = extractArchiveRecordingRecipe(decoded, std::nullopt, target);
    if (!recipe && (*decoder)->decoderError()) return fail(*(*decoder)->decoderError());
    return recipe;
  }
  BufferedByteReader buffered(raw, kReadBuffer);
  // Recording a tar on disk knows its length; unpacking reads to the end of the stream.
  std::optional<std::uint64_t> expected;
  if (target == nullptr) expected = info->size;
  return extractArchiveRecordingRecipe(buffered, expected, target);
}

Status printRecipe(const Recipe& recipe) {
  StdoutWriter out;
  return writeRecipeJson(recipe, out);
}

Status extract(FileSystem& fs, const std::string& archive, const std::string& stage) {
  auto stageDir = openDirectoryOwned(fs, FileHandle{}, stage);
  if (!stageDir) return fail(stageDir.error());
  ExtractionTarget target;
  target.fs = &fs;
  target.destination = stageDir->get();
  auto recipe = readArchive(fs, archive, &target);
  if (!recipe) return fail(recipe.error());
  return printRecipe(recipe->recipe);
}

Status record(FileSystem& fs, const std::string& archive) {
  auto recipe = readArchive(fs, archive, nullptr);
  if (!recipe) return fail(recipe.error());
  return printRecipe(recipe->recipe);
}

// Reads the document through its parent folder with a size cap. The parsed recipe owns its texts,
// so it can be returned although `text` is destroyed here.
Result<ParsedRecipe> loadRecipe(FileSystem& fs, const std::string& path) {
  auto parent = openParent(fs, path);
  if (!parent) return fail(parent.error());
  auto text = readArchiveDocument(fs, parent->first.get(), parent->second, kRecipeDocumentCap);
  if (!text) return fail(text.error());
  return parseRecipe(*text);
}

// The recipe and the tree are opened before the output is created, so a mistake in either leaves
// an existing output file alone.
Status rebuild(FileSystem& fs, const std::string& recipePath, const std::string& tree,
               const std::string& outPath) {
  auto recipe = loadRecipe(fs, recipePath);
  if (!recipe) return fail(recipe.error());
  auto root = openDirectoryOwned(fs, FileHandle{}, tree);
  if (!root) return fail(root.error());
  CreateFileOptions options;
  // An existing file of that name is emptied at this point, so a rebuild that fails later does not
  // bring it back.
  options.mode = CreateMode::truncateOrCreate;
  auto out = createFileOwned(fs, FileHandle{}, outPath, options);
  if (!out) return fail(out.error());
  FileByteWriter writer(fs, out->get(), kReadBuffer);
  Status done = rebuildArchive(fs, recipe->recipe, root->get(), writer);
  // The writer holds back bytes in its buffer, so the rebuild counts as done only once finish has
  // succeeded as well.
  if (done) done = writer.finish();
  // The output has to be closed before the failure path below tries to remove it by name.
  out->reset();
  if (!done) {
    // Leave no partial archive that could be mistaken for a good one.
    auto parent = openParent(fs, outPath);
    // A failed removal is ignored so that the caller still sees the error that stopped the
    // rebuild.
    if (parent) (void)fs.remove(parent->first.get(), parent->second);
  }
  return done;
}

Status verify(FileSystem& fs, const std::string& recipePath, const std::string& tree) {
  auto recipe = loadRecipe(fs, recipePath);
  if (!recipe) return fail(recipe.error());
  auto root = openDirectoryOwned(fs, FileHandle{}, tree);
  if (!root) return fail(root.error());
  return verifyStagedTree(fs, recipe->recipe, root->get());
}

// Exit code 2 and stderr keep a wrong command line apart from an archive error, which exits with 1
// and prints to stdout.
int usage() {
  std::fputs(
      "usage: archive-tool extract ARCHIVE STAGE | record ARCHIVE | rebuild RECIPE TREE OUT | "
      "verify RECIPE TREE\n",
      stderr);
  return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // Plain LF line ends: shells compare the "error: " line exactly.
  _setmode(_fileno(stdout), _O_BINARY);
  // Must come before argv[1] is read.
  if (argc < 2) return usage();
  std::wstring command = argv[1];
  std::vector<std::string> args;
  for (int i = 2; i < argc; ++i) args.push_back(absolutePath(argv[i]));
  FileSystem& fs = nativeFileSystem();
  Status result;
  try {
    // Each command also checks its argument count, so a known command with too few or too many
    // paths falls through to the usage text.
    if (command == L"extract" && args.size() == 2) {
      result = extract(fs, args[0], args[1]);
    } else if (command == L"record" && args.size() == 1) {
      result = record(fs, args[0]);
    } else if (command == L"rebuild" && args.size() == 3) {
      result = rebuild(fs, args[0], args[1], args[2]);
    } else if (command == L"verify" && args.size() == 2) {
      result = verify(fs, args[0], args[1]);
    } else {
      return usage();
    }
  } catch (const std::bad_alloc&) {
    // Running out of memory while a command runs is reported like the other errors, with a name
    // and exit code 1.
    result = fail(Error::OutOfMemory);
  }
  // With no buffer the call returns the size it would need, including the terminator. The result
  // is therefore nonzero when the variable exists, even with an empty value.
  if (GetEnvironmentVariableW(L"HM_ARCHIVE_TOOL_STATS", nullptr, 0) != 0) {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof(counters);
    if (GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters))) {
      // Goes to stderr so that stdout still holds nothing but the recipe or the error line. The
      // shift turns bytes into whole MiB, rounded down.
      std::fprintf(stderr, "peak working set: %llu MiB\n",
                   static_cast<unsigned long long>(counters.PeakWorkingSetSize >> 20));
    }
  }
  if (!result) {
    std::string line = "error: " + std::string(errorName(result.error())) + "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    return 1;
  }
  return 0;
}
