/*
 * Names an open file anew through NtSetInformationFile, with the new name given relative to a
 * folder handle. The name is converted to UTF-16 and packed into a variable-length record, which
 * the retry helper may submit several times. File systems without Windows handles take the generic
 * route instead.
 */
#include "extractor/archive/archive_hard_link.h"

#include <windows.h>
#include <winternl.h>

#include <cstring>
#include <vector>

#include "extractor/foundation/wide_text.h"

namespace hm {

namespace {

// The record the link call takes (FileLinkInformation, class 11), declared here since
// the SDK headers do not all carry it.
struct LinkInformation {
  BOOLEAN ReplaceIfExists;
  HANDLE RootDirectory;
  ULONG FileNameLength;
  WCHAR FileName[1];
};

constexpr int kFileLinkInformationClass = 11;

using NtSetInformationFileFn = LONG(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, int);

// Looked up at run time on the first call and kept; null when ntdll does not export it.
NtSetInformationFileFn setInformationFile() noexcept {
  static NtSetInformationFileFn fn = reinterpret_cast<NtSetInformationFileFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtSetInformationFile")));
  return fn;
}

}  // namespace

Status makeHardLinkBelow(FileSystem& fs, FileHandle targetFile, FileHandle folder,
                         std::string_view name) {
  if (!fs.holdsWindowsHandles()) return makeHardLinkThrough(fs, targetFile, folder, name);
  auto wide = toWide(name);
  if (!wide) return fail(Error::InvalidUtf8);
  auto call = setInformationFile();
  if (call == nullptr) return fail(Error::OperationUnsupported);

  std::size_t nameBytes = wide->size() * sizeof(WCHAR);
  // With 64-bit handles FileName starts at offset 20, so a five-character name takes 20 + 10 + 2 =
  // 32 bytes. The vector zeroes the spare last character.
  std::vector<std::byte> record(offsetof(LinkInformation, FileName) + nameBytes + sizeof(WCHAR));
  auto* info = reinterpret_cast<LinkInformation*>(record.data());
  info->ReplaceIfExists = FALSE;
  info->RootDirectory = toNativeHandle(folder);
  // Counted in bytes, without the terminator.
  info->FileNameLength = static_cast<ULONG>(nameBytes);
  std::memcpy(info->FileName, wide->data(), nameBytes);

  return retryInterruptedLinkCall(fs, [&]() -> std::int32_t {
    IO_STATUS_BLOCK io{};
    LONG result = call(toNativeHandle(targetFile), &io, info, static_cast<ULONG>(record.size()),
                       kFileLinkInformationClass);
    return static_cast<std::int32_t>(result);
  });
}

}  // namespace hm
