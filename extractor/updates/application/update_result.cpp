#include "extractor/updates/application/update_result.h"

#include <new>

#include "extractor/foundation/json_writer.h"
#include "extractor/foundation/atomic_document.h"

namespace hm {

Result<std::string> formatUpdateResult(const UpdatePlan& plan, bool success, UpdatePhase phase,
                                       std::string_view message) {
  try {
    return writeJsonToString(JsonLayout::indented, [&](JsonWriter& w) -> Status {
      HM_TRY(w.beginObject());
      HM_TRY(w.memberUnsigned("schema_version", 1));
      HM_TRY(w.member("transaction_id", plan.transaction_id));
      HM_TRY(w.memberBool("success", success));
      HM_TRY(w.member("phase", updatePhaseTag(phase)));
      HM_TRY(w.member("message", message));
      HM_TRY(w.member("identifier", plan.identifier));
      HM_TRY(w.member("channel", plan.channel));
      HM_TRY(w.member("version", plan.version));
      HM_TRY(w.member("hash", plan.hash));
      return w.endObject();
    });
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Status publishUpdateResult(const UpdatePlan& plan, bool success, UpdatePhase phase,
                           std::string_view message, FileSystem& fs) {
  HM_TRY_ASSIGN(auto text, formatUpdateResult(plan, success, phase, message));
  // The channel root holds the running application's own files too.
  return replaceDocumentAtomicallyAtPath(fs, plan.result_path, text, TemporaryName::afterDocument);
}

}  // namespace hm
