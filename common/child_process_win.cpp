/*
 * Starts a child process through CreateProcessW and, when handles are to be inherited, limits
 * inheritance to those named. startChildProcess builds a HandleListAttribute first, hangs it on
 * the extended startup record and keeps it alive across the call. The attribute owns both the
 * system's list and the handle array that list points to. Errors come back as a Win32 code with
 * the step that failed.
 */
#include "common/child_process_win.h"

#include <algorithm>
#include <new>
#include <vector>

namespace hm::common {

// UpdateProcThreadAttribute keeps a pointer to the handle array rather than a copy, so the array
// must live as long as the list. Being on the heap, both keep their addresses when the attribute
// is moved.
struct HandleListAttribute::Storage {
  std::vector<HANDLE> handles;
  std::vector<std::byte> bytes;
  bool initialised = false;
  LPPROC_THREAD_ATTRIBUTE_LIST list() noexcept {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(bytes.data());
  }
};

// Also runs when make returns early, so the list is deleted only if it was really initialised.
void HandleListAttribute::Release::operator()(Storage* storage) const noexcept {
  if (storage->initialised) DeleteProcThreadAttributeList(storage->list());
  delete storage;
}

LPPROC_THREAD_ATTRIBUTE_LIST HandleListAttribute::get() const noexcept {
  return storage_ ? storage_->list() : nullptr;
}

std::expected<HandleListAttribute, HandleListAttribute::Failure> HandleListAttribute::make(
    std::span<const HANDLE> handles) {
  HandleListAttribute attribute;
  attribute.storage_.reset(new Storage);
  Storage& storage = *attribute.storage_;
  for (HANDLE h : handles) {
    if (std::find(storage.handles.begin(), storage.handles.end(), h) == storage.handles.end()) {
      storage.handles.push_back(h);
    }
  }
  SIZE_T size = 0;
  // This sizing call is expected to fail while filling in size, so size is tested and not the
  // result.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  if (size == 0) return std::unexpected(Failure{false, GetLastError()});
  // Rounded up so that the list starts and ends on pointer alignment.
  size = (size + 7) & ~static_cast<SIZE_T>(7);
  // A size of 50 would become 56 here. The buffer must not be resized once the list is initialised
  // in it.
  storage.bytes.resize(size);
  if (!InitializeProcThreadAttributeList(storage.list(), 1, 0, &size)) {
    return std::unexpected(Failure{false, GetLastError()});
  }
  storage.initialised = true;
  if (!UpdateProcThreadAttribute(storage.list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                 storage.handles.data(), storage.handles.size() * sizeof(HANDLE),
                                 nullptr, nullptr)) {
    return std::unexpected(Failure{true, GetLastError()});
  }
  return attribute;
}

std::expected<StartedChild, ChildStartFailure> startChildProcess(const ChildStart& start) {
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  DWORD flags = start.creationFlags;
  // Declared outside the branch because the list must outlive the CreateProcessW call.
  std::expected<HandleListAttribute, HandleListAttribute::Failure> attribute;
  const bool inherits = !start.inherit.empty();
  if (inherits) {
    try {
      attribute = HandleListAttribute::make(start.inherit);
    } catch (const std::bad_alloc&) {
      return std::unexpected(ChildStartFailure{ChildStartStep::attributeList, ERROR_NOT_ENOUGH_MEMORY});
    }
    if (!attribute) {
      return std::unexpected(ChildStartFailure{
          attribute.error().atUpdate ? ChildStartStep::handleList : ChildStartStep::attributeList,
          attribute.error().code});
    }
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = start.input;
    startup.StartupInfo.hStdOutput = start.output;
    startup.StartupInfo.hStdError = start.error;
    startup.lpAttributeList = attribute->get();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  PROCESS_INFORMATION info{};
  // Inheritance has to be TRUE for the handle list to work; the list then narrows it to the named
  // handles.
  if (!CreateProcessW(start.application, start.commandLine, nullptr, nullptr, inherits ? TRUE : FALSE,
                      flags, start.environment, start.directory, &startup.StartupInfo, &info)) {
    return std::unexpected(ChildStartFailure{ChildStartStep::create, GetLastError()});
  }
  // Both handles pass to owners at once, so the caller closes them by dropping the result.
  return StartedChild{OwnedHandle(info.hProcess), OwnedHandle(info.hThread)};
}

const char* childStartStepName(ChildStartStep step) noexcept {
  switch (step) {
    case ChildStartStep::attributeList:
      return "attribute-list";
    case ChildStartStep::handleList:
      return "handle-list";
    case ChildStartStep::create:
      break;
  }
  return "create";
}

}  // namespace hm::common
