#include "extractor/integration/windows_integration/uninstall_file_steps.h"

#include <array>
#include <cstring>
#include <vector>

#include "extractor/foundation/path_rules.h"
#include "extractor/foundation/secure_random.h"

namespace hm {

Result<std::uint64_t> randomNameValue() {
  std::array<std::byte, 8> random{};
  HM_TRY(fillSecureRandom(random));
  std::uint64_t value = 0;
  std::memcpy(&value, random.data(), sizeof value);
  return value;
}

Status createFolderPath(std::string_view path, FileSystem& fs) {
  HM_TRY_ASSIGN(auto resolved, resolvePathLexically(path));
  if (!isAbsolutePath(resolved)) return fail(Error::InvalidPath);
  std::vector<std::string_view> chain;
  for (std::optional<std::string_view> at = resolved; at; at = pathParent(*at)) chain.push_back(*at);
  // The last element is the root itself, which exists or cannot be made.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (pathLeaf(*it).empty()) continue;
    auto stat = fs.statAt(FileHandle{}, *it);
    if (stat) {
      // A link or junction is taken as the folder it stands for (a temporary folder moved
      // to another drive is often reached that way); any other entry blocks the path.
      if (stat->kind != FileKind::directory && stat->kind != FileKind::symlink) return fail(Error::NotDir);
      continue;
    }
    if (stat.error() != Error::FileNotFound) return fail(stat.error());
    Status made = fs.makeDirectory(FileHandle{}, *it);
    if (!made && made.error() != Error::PathAlreadyExists) return made;
  }
  return {};
}

Result<bool> fileOrAbsent(FileSystem& fs, FileHandle dir, std::string_view name, Error kindError) {
  auto stat = fs.statAt(dir, name);
  if (!stat) {
    if (stat.error() == Error::FileNotFound || stat.error() == Error::NotDir) return false;
    return fail(stat.error());
  }
  if (stat->kind != FileKind::file) return fail(kindError);
  return true;
}

Result<UniqueFileHandle> openRegularFile(FileSystem& fs, FileHandle dir, std::string_view name,
                                         Error kindError) {
  auto file = openFileOwned(fs, dir, name, OpenFileOptions{});
  if (!file) return fail(file.error() == Error::IsDir ? kindError : file.error());
  HM_TRY_ASSIGN(auto stat, fs.stat(file->get()));
  if (stat.kind != FileKind::file) return fail(kindError);
  return file;
}

void deleteFileQuietly(std::string_view path, FileSystem& fs) noexcept {
  try {
    (void)fs.remove(FileHandle{}, path);
  } catch (...) {
  }
}

}  // namespace hm
