#include "extractor/integration/temporary_copies/cleanup_script.h"

#include <array>
#include <cstring>
#include <string>

#include "extractor/foundation/native_files.h"
#include "extractor/foundation/path_rules.h"
#include "extractor/foundation/secure_random.h"
#include "extractor/integration/shell/tool_runner.h"
#include "extractor/integration/temporary_copies/uninstall_names.h"

namespace hm {

Status spawnCleanupScript(const Machine& machine, std::string_view target) {
  FileSystem& fs = machine.fs;
  auto folder = pathParent(target);
  if (!folder) return fail(Error::InvalidPath);

  std::array<std::byte, 8> random{};
  HM_TRY(fillSecureRandom(random));
  std::uint64_t value = 0;
  std::memcpy(&value, random.data(), sizeof value);
  std::string scriptName = formatCleanupScriptName(value);
  std::string scriptPath = joinPath(*folder, scriptName);

  HM_TRY_ASSIGN(auto pingPath, system32ToolPath("ping.exe"));
  HM_TRY_ASSIGN(auto script, composeCleanupScript(target, pingPath));

  CreateFileOptions create;
  create.mode = CreateMode::truncateOrCreate;
  HM_TRY_ASSIGN(auto file, createFileOwned(fs, FileHandle{}, scriptPath, create));
  HM_TRY(writeText(fs, file.get(), script));
  // On disk before it runs: a script lost to a power cut once its copy is gone would
  // leave the copy for good, with nothing left that names it.
  HM_TRY(fs.flush(file.get()));
  file.reset();

  HM_TRY_ASSIGN(auto cmdPath, system32ToolPath("cmd.exe"));
  const std::string arguments[] = {cmdPath, "/d", "/c", scriptName};
  return machine.tools.startDetached(arguments, std::string(*folder), "start-cleanup-script");
}

}  // namespace hm
