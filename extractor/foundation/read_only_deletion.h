#pragma once
// Marking one open name of a file for deletion when the file may be read-only. The file
// system refuses to delete a read-only file; the attribute is then cleared and the deletion
// tried again. The attribute belongs to the file, not to the name: a file with several
// names (hard links) has one attribute for all of them, and another name of it, deleted at
// the same time on another thread, clears it too. That may happen between this name's
// refusal and its look at the attribute, which then finds it clear although the refusal
// came from it; the deletion is tried again all the same, so that each name goes whatever
// the others are doing.

#include "extractor/foundation/error.h"

namespace hm {

// The calls on the one open handle of the name being deleted.
class OpenNameForDeletion {
 public:
  virtual ~OpenNameForDeletion() = default;
  // Marks the name for deletion: true when marked, false when refused as the deletion of a
  // read-only file is refused; any other failure is its error.
  virtual Result<bool> markForDeletion() = 0;
  // Whether the file's read-only attribute is set.
  virtual Result<bool> readOnly() = 0;
  // Clears the file's read-only attribute, keeping its other attributes.
  virtual Status clearReadOnly() = 0;
};

// Marks `name` for deletion, clearing a read-only attribute in the way. True when marked;
// false when the refusal stands (it came from something else, a running program's image
// say); the errors of `markForDeletion` pass through.
Result<bool> markForDeletionClearingReadOnly(OpenNameForDeletion& name);

}  // namespace hm
