#pragma once
// Starting a child process that inherits exactly the handles it is given, shared by the
// launcher and the extractor, with owners for the process and thread handles and for the
// attribute list that names the inherited handles. Failures are Win32 codes with the step
// that failed, which each program maps to its own error names.

#include <windows.h>

#include <expected>
#include <memory>
#include <span>

#include "common/owned_handle_win.h"

namespace hm::common {

// An initialised PROC_THREAD_ATTRIBUTE_LIST naming the handles a child may inherit; the
// list is deleted and its memory freed together.
class HandleListAttribute {
 public:
  // Names `handles` (each once; a repeat is dropped, as the system refuses repeats).
  // The handles must stay open while the list is used.
  struct Failure {
    bool atUpdate = false;  // false: the list could not be made at all
    DWORD code = 0;
  };
  static std::expected<HandleListAttribute, Failure> make(std::span<const HANDLE> handles);

  LPPROC_THREAD_ATTRIBUTE_LIST get() const noexcept;

 private:
  struct Storage;
  struct Release {
    void operator()(Storage* storage) const noexcept;
  };
  std::unique_ptr<Storage, Release> storage_;
};

struct ChildStart {
  const wchar_t* application = nullptr;  // null: the command line's first word, searched for
  wchar_t* commandLine = nullptr;        // CreateProcessW may write into it
  DWORD creationFlags = 0;               // EXTENDED_STARTUPINFO_PRESENT is added when needed
  void* environment = nullptr;           // null: the parent's
  const wchar_t* directory = nullptr;    // null: the parent's
  // The child's standard handles, given with STARTF_USESTDHANDLES when `inherit` is not
  // empty.
  HANDLE input = nullptr;
  HANDLE output = nullptr;
  HANDLE error = nullptr;
  // Exactly these are inherited. Empty: nothing is inherited and the standard handles are
  // left unset (rather than leak ours).
  std::span<const HANDLE> inherit;
};

struct StartedChild {
  OwnedHandle process;
  OwnedHandle thread;
};

enum class ChildStartStep { attributeList, handleList, create };

struct ChildStartFailure {
  ChildStartStep step = ChildStartStep::create;
  DWORD code = 0;  // GetLastError() at the failing call
};

// The step as diagnostic lines name it: "attribute-list", "handle-list" or "create".
const char* childStartStepName(ChildStartStep step) noexcept;

std::expected<StartedChild, ChildStartFailure> startChildProcess(const ChildStart& start);

}  // namespace hm::common
