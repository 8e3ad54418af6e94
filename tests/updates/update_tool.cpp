// update-tool: drives the update address rules, the bounded download and the patch
// application from a command line, for tests and benchmarks.
//   update-tool check-url URL
//   update-tool download URL OUT [--installation-id ID] [--max-bytes N] [--timeout-ms N]
//   update-tool apply-patch SOURCE PATCH OUT
//   update-tool write-patch SOURCE TARGET OUT   (the tests' own patch writer)
// Failures print "error: " and the error name and exit with status 1.

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "extractor/foundation/error.h"
#include "extractor/foundation/unique_handle_win.h"
#include "extractor/foundation/wide_text.h"
#include "extractor/updates/preparation/patch_file.h"
#include "extractor/updates/network/download_to_file.h"
#include "extractor/updates/network/update_download.h"
#include "extractor/updates/network/update_url.h"
#include "tests/updates/patch_writer.h"
#include "tests/updates/windows_positional_file_win.h"

namespace {

using hm::Error;
using hm::Result;
using hm::Status;

int reportFailure(Error error) {
  std::string line = "error: " + std::string(hm::errorName(error)) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return 1;
}

int usage() {
  std::fputs("usage: update-tool check-url URL | download URL OUT [--installation-id ID] "
             "[--max-bytes N] [--timeout-ms N] | apply-patch SOURCE PATCH OUT | write-patch SOURCE TARGET OUT\n",
             stderr);
  return reportFailure(Error::InvalidArguments);
}

bool parseUnsigned(const std::wstring& text, std::uint64_t limit, std::uint64_t& out) {
  if (text.empty() || text.size() > 20) return false;
  std::uint64_t value = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return false;
    std::uint64_t digit = static_cast<std::uint64_t>(c - L'0');
    if (value > (limit - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

hm::UniqueHandle openForReading(const std::wstring& path) {
  return hm::UniqueHandle(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
}

hm::UniqueHandle createForWriting(const std::wstring& path) {
  return hm::UniqueHandle(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
}

int checkUrl(const std::wstring& url) {
  auto parsed = hm::validateUpdateUrl(hm::fromWide(url));
  if (!parsed) return reportFailure(parsed.error());
  std::string line = parsed->text() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  return 0;
}

int download(const std::vector<std::wstring>& args) {
  if (args.size() < 4) return usage();
  hm::DownloadOptions options;
  for (std::size_t i = 4; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return usage();
    std::uint64_t value = 0;
    if (args[i] == L"--installation-id") {
      options.installationId = hm::fromWide(args[i + 1]);
    } else if (args[i] == L"--max-bytes" && parseUnsigned(args[i + 1], UINT64_MAX, value)) {
      options.maxBytes = value;
    } else if (args[i] == L"--timeout-ms" && parseUnsigned(args[i + 1], UINT32_MAX, value)) {
      options.timeoutMs = static_cast<std::uint32_t>(value);
    } else {
      return usage();
    }
  }
  hm::UniqueHandle out = createForWriting(args[3]);
  if (!out) return reportFailure(Error::AccessDenied);
  HANDLE file = out.get();
  Status done = hm::downloadWithDeadline(
      hm::fromWide(args[2]),
      [file](hm::ByteReader& body) {
        return hm::saveDownloadToFile(hm::nativeFileSystem(), hm::fromNativeHandle(file), body);
      },
      options);
  out.reset();
  if (!done) {
    DeleteFileW(args[3].c_str());
    return reportFailure(done.error());
  }
  return 0;
}

struct WholeFile {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t size = 0;
};

Result<WholeFile> readWholeFile(const std::wstring& path) {
  hm::UniqueHandle file = openForReading(path);
  if (!file) return hm::fail(Error::FileNotFound);
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.get(), &size)) return hm::fail(Error::ReadFailed);
  WholeFile whole;
  whole.size = static_cast<std::size_t>(size.QuadPart);
  whole.bytes.reset(new std::uint8_t[whole.size ? whole.size : 1]);
  std::size_t done = 0;
  while (done < whole.size) {
    DWORD got = 0;
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(whole.size - done, 1u << 24));
    if (!ReadFile(file.get(), whole.bytes.get() + done, want, &got, nullptr)) return hm::fail(Error::ReadFailed);
    if (got == 0) return hm::fail(Error::ReadFailed);
    done += got;
  }
  return whole;
}

Status applyPatch(const std::wstring& sourcePath, const std::wstring& patchPath, const std::wstring& outPath) {
  auto source = readWholeFile(sourcePath);
  if (!source) return hm::fail(source.error());
  // For benchmarks: the time of the patch application itself, without loading the source
  // (which callers hold in memory already).
  LARGE_INTEGER frequency{}, started{}, finished{};
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&started);
  hm::UniqueHandle patchHandle = openForReading(patchPath);
  if (!patchHandle) return hm::fail(Error::FileNotFound);
  auto patch = hm::WindowsPositionalFile::open(patchHandle.get());
  if (!patch) return hm::fail(patch.error());
  auto header = hm::readPatchHeader(*patch);
  if (!header) return hm::fail(header.error());
  auto control = std::make_unique<hm::PatchSectionDecoder>();
  auto diff = std::make_unique<hm::PatchSectionDecoder>();
  auto extra = std::make_unique<hm::PatchSectionDecoder>();
  HM_TRY(hm::openPatchSection(*patch, *control, hm::kPatchHeaderBytes, header->controlLength));
  HM_TRY(hm::openPatchSection(*patch, *diff, hm::kPatchHeaderBytes + header->controlLength, header->diffLength));
  HM_TRY(hm::openPatchSection(*patch, *extra,
                              hm::kPatchHeaderBytes + header->controlLength + header->diffLength,
                              header->extraLength));
  auto reader = std::make_unique<hm::PatchedArchiveReader>(*control, *diff, *extra, std::span<const std::uint8_t>(source->bytes.get(), source->size), header->newSize);
  hm::UniqueHandle out = createForWriting(outPath);
  if (!out) return hm::fail(Error::AccessDenied);
  std::vector<std::uint8_t> buffer(1 << 20);
  for (;;) {
    // Fill a larger buffer before each write, as a consumer of the stream would.
    std::size_t filled = 0;
    bool ended = false;
    while (filled < buffer.size()) {
      auto got = hm::readPatchedArchive(
          *reader, std::as_writable_bytes(std::span(buffer.data() + filled, buffer.size() - filled)));
      if (!got) return hm::fail(reader->error().value_or(got.error()));
      if (*got == 0) {
        ended = true;
        break;
      }
      filled += *got;
    }
    DWORD written = 0;
    if (filled > 0 && (!WriteFile(out.get(), buffer.data(), static_cast<DWORD>(filled), &written, nullptr) ||
                       written != filled)) {
      return hm::fail(Error::WriteFailed);
    }
    if (ended) break;
  }
  if (!reader->finished()) return hm::fail(Error::IncompleteUpdatePatch);
  hm::freePatchSectionBuffers(*control, *diff, *extra);
  QueryPerformanceCounter(&finished);
  if (GetEnvironmentVariableW(L"HM_UPDATE_TOOL_TIMING", nullptr, 0) > 0) {
    double ms = 1000.0 * static_cast<double>(finished.QuadPart - started.QuadPart) / static_cast<double>(frequency.QuadPart);
    std::fprintf(stderr, "apply-ms: %.1f\n", ms);
  }
  return {};
}

Status writePatch(const std::wstring& sourcePath, const std::wstring& targetPath, const std::wstring& outPath) {
  auto source = readWholeFile(sourcePath);
  if (!source) return hm::fail(source.error());
  auto target = readWholeFile(targetPath);
  if (!target) return hm::fail(target.error());
  const std::string patch =
      hm::test::diffPatch(std::string(reinterpret_cast<const char*>(source->bytes.get()), source->size),
                          std::string(reinterpret_cast<const char*>(target->bytes.get()), target->size));
  hm::UniqueHandle out = createForWriting(outPath);
  if (!out) return hm::fail(Error::AccessDenied);
  DWORD written = 0;
  if (!WriteFile(out.get(), patch.data(), static_cast<DWORD>(patch.size()), &written, nullptr) ||
      written != patch.size()) {
    return hm::fail(Error::WriteFailed);
  }
  return {};
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::wstring> args(argv, argv + argc);
  if (args.size() < 2) return usage();
  try {
    if (args[1] == L"check-url" && args.size() == 3) return checkUrl(args[2]);
    if (args[1] == L"download") return download(args);
    if ((args[1] == L"apply-patch" || args[1] == L"write-patch") && args.size() == 5) {
      Status done = args[1] == L"apply-patch" ? applyPatch(args[2], args[3], args[4])
                                              : writePatch(args[2], args[3], args[4]);
      if (!done) {
        DeleteFileW(args[4].c_str());
        return reportFailure(done.error());
      }
      return 0;
    }
  } catch (const std::bad_alloc&) {
    return reportFailure(Error::OutOfMemory);
  }
  return usage();
}
