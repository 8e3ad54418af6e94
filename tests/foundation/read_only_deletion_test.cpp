// Deleting a name of a read-only file while another name of the same file is deleted: over
// a model of one file with several names, in the interleavings that matter, one of them
// across two threads (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "extractor/foundation/read_only_deletion.h"

namespace hm {
namespace {

// One file: its attribute is shared by all its names, as on disk.
struct SharedFile {
  std::atomic<bool> readOnly{true};
  // A refusal that the attribute does not explain (a running program's image).
  bool imageInUse = false;
  std::atomic<int> names{2};
};

// One name of it, opened for deletion. `afterRefusal` runs between a refusal and whatever
// the deletion does next: the moment another name's thread may act.
class ModelName final : public OpenNameForDeletion {
 public:
  explicit ModelName(SharedFile& file) : file_(file) {}

  Result<bool> markForDeletion() override {
    ++marks;
    if (markError) return fail(*markError);
    if (file_.readOnly.load() || file_.imageInUse) {
      if (afterRefusal) afterRefusal();
      return false;
    }
    --file_.names;
    return true;
  }
  Result<bool> readOnly() override { return file_.readOnly.load(); }
  Status clearReadOnly() override {
    ++clears;
    file_.readOnly = false;
    return {};
  }

  std::function<void()> afterRefusal;
  std::optional<Error> markError;
  int marks = 0;
  int clears = 0;

 private:
  SharedFile& file_;
};

TEST(ReadOnlyDeletion, EachNameGoesWhateverTheOtherNameDid) {
  struct Case {
    const char* what;
    bool readOnly;
    bool imageInUse;
    bool otherNameClearsAfterRefusal;
    bool marked;
    int marks;
    int clears;
  };
  const Case cases[] = {
      {"a writable file", false, false, false, true, 1, 0},
      {"a read-only file", true, false, false, true, 2, 1},
      // The other name cleared the attribute between this refusal and its look at it.
      {"cleared by another name after the refusal", true, false, true, true, 2, 0},
      {"refused for another reason", false, true, false, false, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SharedFile file;
    file.readOnly = c.readOnly;
    file.imageInUse = c.imageInUse;
    ModelName name(file);
    ModelName other(file);
    if (c.otherNameClearsAfterRefusal) {
      name.afterRefusal = [&] {
        name.afterRefusal = nullptr;
        auto otherMarked = markForDeletionClearingReadOnly(other);
        EXPECT_TRUE(otherMarked && *otherMarked);
      };
    }
    auto marked = markForDeletionClearingReadOnly(name);
    ASSERT_TRUE(marked);
    EXPECT_EQ(*marked, c.marked);
    EXPECT_EQ(name.marks, c.marks);
    EXPECT_EQ(name.clears, c.clears);
  }

  SharedFile file;
  ModelName failing(file);
  failing.markError = Error::FileBusy;
  EXPECT_EQ(markForDeletionClearingReadOnly(failing).error(), Error::FileBusy);
}

// The interleaving of two threads that lost a name: one thread's deletion is refused, and
// before it looks at the attribute, the other thread deletes the other name, clearing the
// attribute on the way.
TEST(ReadOnlyDeletion, TwoNamesOnTwoThreadsBothGo) {
  SharedFile file;
  ModelName first(file);
  ModelName second(file);
  std::atomic<int> step{0};
  first.afterRefusal = [&] {
    first.afterRefusal = nullptr;
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
  };
  std::atomic<bool> secondMarked{false};
  std::thread other([&] {
    while (step.load() != 1) std::this_thread::yield();
    auto marked = markForDeletionClearingReadOnly(second);
    secondMarked = marked && *marked;
    step = 2;
  });
  auto marked = markForDeletionClearingReadOnly(first);
  other.join();
  ASSERT_TRUE(marked);
  EXPECT_TRUE(*marked);
  EXPECT_TRUE(secondMarked.load());
  EXPECT_EQ(file.names.load(), 0);
}

}  // namespace
}  // namespace hm
