// The delta route of update preparation and the archive cache.

#include "extractor/updates/preparation/patch_chain.h"

#include <cstring>
#include <memory>
#include <new>
#include <set>

#include "extractor/archive/archive_rebuild.h"
#include "extractor/archive/file_streams.h"
#include "extractor/archive/recipe_file.h"
#include "extractor/archive/tar_extractor.h"
#include "extractor/foundation/diagnostics.h"
#include "extractor/foundation/input_byte_rules.h"
#include "extractor/foundation/named_file_sweep.h"
#include "extractor/foundation/rooted_access.h"
#include "extractor/updates/network/download_to_file.h"
#include "extractor/updates/preparation/positional_patch_file.h"
#include "extractor/updates/preparation/patch_file.h"
#include "extractor/updates/preparation/staged_bundle_checks.h"
#include "extractor/updates/network/update_download.h"
#include "extractor/updates/network/update_url.h"

namespace hm {
namespace {

constexpr std::size_t kChainReadBufferBytes = 65536;

// Receives the rebuilt source tar into a buffer of exactly the recipe's archive size.
class FixedBufferWriter final : public ByteWriter {
 public:
  FixedBufferWriter(std::uint8_t* data, std::uint64_t capacity) noexcept
      : data_(data), capacity_(capacity) {}
  Status write(std::span<const std::byte> bytes) override {
    if (bytes.size() > capacity_ - used_) return fail(Error::ArchiveSizeMismatch);
    if (!bytes.empty()) std::memcpy(data_ + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return {};
  }
  std::uint64_t used() const noexcept { return used_; }

 private:
  std::uint8_t* data_;
  std::uint64_t capacity_;
  std::uint64_t used_ = 0;
};

// The base recipe: "<base_hash>.recipe.json", or, when that is missing, the recipe
// recorded from the cached tar "<base_hash>.tar" without unpacking it.
Result<ParsedRecipe> loadBaseRecipe(PrepareContext& context) {
  FileSystem& io = context.fs();
  const std::string& base = context.req().base_hash;
  auto document = readRecipeDocument(context, context.base_recipe_name);
  if (document) return parseRecipe(*document);
  if (document.error() != Error::FileNotFound) return fail(document.error());

  HM_TRY_ASSIGN(auto tar, openArchiveFile(io, context.self_extraction.get(), archiveCacheFileName(base)));
  HM_TRY_ASSIGN(auto st, io.stat(tar.get()));
  if (st.kind != FileKind::file) return fail(Error::NotRegularFile);
  FileByteReader file(io, tar.get());
  BufferedByteReader reader(file, kChainReadBufferBytes);
  return extractArchiveRecordingRecipe(reader, st.size, nullptr);
}

// Once the installed tree has been proven to match the base recipe, the recipe is kept
// as "<base_hash>.recipe.json" and the cached tar it may have come from is dropped.
Status keepBaseRecipe(PrepareContext& context, const Recipe& recipe) {
  FileSystem& io = context.fs();
  HM_TRY(writeRecipeFile(io, context.self_extraction.get(), context.base_recipe_name, recipe));

  const std::string cacheName = archiveCacheFileName(context.req().base_hash);
  auto st = io.statAt(context.self_extraction.get(), cacheName);
  if (!st) {
    if (st.error() == Error::FileNotFound) return {};
    return fail(st.error());
  }
  if (st->kind != FileKind::file) return fail(Error::InvalidUpdatePath);
  auto removed = io.remove(context.self_extraction.get(), cacheName);
  if (!removed && removed.error() != Error::FileNotFound) return fail(removed.error());
  return {};
}

Status removeStepStage(PrepareContext& context) {
  FileSystem& io = context.fs();
  HM_TRY_ASSIGN(auto st, io.statAt(context.app_parent.get(), context.stage_name));
  if (st.kind != FileKind::directory) return fail(Error::InvalidUpdateStage);
  HM_TRY(removeTree(io, context.app_parent.get(), context.stage_name));
  context.stage_created = false;
  return {};
}

// The partial patch file of one step; closed and deleted when the step ends, however it
// ends (a failed deletion is ignored: the next run of this transaction reports it).
class PartialPatchFile {
 public:
  PartialPatchFile(FileSystem& io, FileHandle folder, std::string name)
      : io_(io), folder_(folder), name_(std::move(name)) {}
  PartialPatchFile(const PartialPatchFile&) = delete;
  PartialPatchFile& operator=(const PartialPatchFile&) = delete;
  ~PartialPatchFile() { discard(); }

  Status create() {
    HM_TRY_ASSIGN(auto file, createFileOwned(io_, folder_, name_,
                                {.mode = CreateMode::exclusive,
                                 .access = FileAccess::readWrite,
                                 .share = shareRead | shareDelete,
                                 .sequential = true}));
    file_ = std::move(file);
    created_ = true;
    return {};
  }
  FileHandle get() const noexcept { return file_.get(); }
  void discard() noexcept {
    file_.reset();
    if (created_) {
      (void)io_.remove(folder_, name_);
      created_ = false;
    }
  }

 private:
  FileSystem& io_;
  FileHandle folder_;
  std::string name_;
  UniqueFileHandle file_;
  bool created_ = false;
};

struct ChainSource {
  ParsedRecipe recipe;
  bool installed = true;  // the installed bundle, else the previous step's staged bundle
};

Result<UniqueFileHandle> openSourceFolder(PrepareContext& context, const ChainSource& source) {
  FileSystem& io = context.fs();
  if (source.installed) {
    return openDirectoryOwned(io, FileHandle{}, context.req().app_bundle_path);
  }
  HM_TRY_ASSIGN(auto stage, openDirectoryOwned(io, context.app_parent.get(), context.stage_name));
  return openDirectoryOwned(io, stage.get(), source.recipe.recipe.root);
}

// The source of one step as exact tar bytes in memory: rebuilt from its folder and recipe
// into a buffer of exactly the recipe's archive size.
struct SourceTar {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::uint64_t size = 0;
};

Result<SourceTar> rebuildSourceTar(PrepareContext& context, const ChainSource& source) {
  const Recipe& recipe = source.recipe.recipe;
  if (recipe.archive_size > kMaxUpdateArchiveBytes) return fail(Error::UpdateArchiveTooLarge);
  SourceTar tar{.bytes = {}, .size = recipe.archive_size};
  tar.bytes.reset(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(tar.size) + 1]);
  if (!tar.bytes) return fail(Error::OutOfMemory);
  HM_TRY_ASSIGN(auto folder, openSourceFolder(context, source));
  FixedBufferWriter writer(tar.bytes.get(), tar.size);
  HM_TRY(rebuildArchive(context.fs(), recipe, folder.get(), writer));
  if (writer.used() != tar.size) return fail(Error::ArchiveSizeMismatch);
  return tar;
}

// The patch from `fromHash` to the next build, downloaded into the step's partial file.
Status downloadPatch(PrepareContext& context, FileHandle partialFile, std::string_view fromHash,
                     CancellationToken* cancel) {
  FileSystem& io = context.fs();
  const PrepareRequest& request = context.req();
  HM_TRY_ASSIGN(auto prefix, artifactNamePrefix(request.channel, request.platform, request.arch));
  std::string artifact = prefix;
  artifact.append(fromHash).append(".patch");
  HM_TRY_ASSIGN(auto url, buildArtifactUrl(request.downloadBase(), artifact, request.transaction_id));
  DownloadOptions options;
  options.maxBytes = kMaxUpdateArchiveBytes;
  options.installationId = request.installation_id;
  options.timeoutMs = kDefaultDownloadTimeoutMs;
  return downloadWithDeadline(
      url, [&io, partialFile](ByteReader& body) { return saveDownloadToFile(io, partialFile, body); },
      options, cancel);
}

// A downloaded patch opened for application: its header and a decoder for each section.
struct OpenedPatch {
  PatchHeader header;
  std::unique_ptr<PatchSectionDecoder> control;
  std::unique_ptr<PatchSectionDecoder> diff;
  std::unique_ptr<PatchSectionDecoder> extra;
};

Result<OpenedPatch> openPatch(PositionalFile& patch, CancellationToken* cancel) {
  HM_TRY_ASSIGN(auto header, readPatchHeader(patch));
  OpenedPatch opened{.header = header,
                     .control = std::make_unique<PatchSectionDecoder>(),
                     .diff = std::make_unique<PatchSectionDecoder>(),
                     .extra = std::make_unique<PatchSectionDecoder>()};
  HM_TRY(openPatchSection(patch, *opened.control, kPatchHeaderBytes, header.controlLength, cancel));
  HM_TRY(openPatchSection(patch, *opened.diff, kPatchHeaderBytes + header.controlLength,
                          header.diffLength, cancel));
  HM_TRY(openPatchSection(patch, *opened.extra,
                          kPatchHeaderBytes + header.controlLength + header.diffLength,
                          header.extraLength, cancel));
  if (header.newSize > kMaxUpdateArchiveBytes) return fail(Error::UpdateArchiveTooLarge);
  return opened;
}

// The patched tar, unpacked into a fresh stage as it is produced. Returns its recorded
// recipe.
Result<ParsedRecipe> unpackPatchedTar(PrepareContext& context, OpenedPatch& patch,
                                      const SourceTar& source, CancellationToken* cancel) {
  FileSystem& io = context.fs();
  HM_TRY(io.makeDirectory(context.app_parent.get(), context.stage_name));
  context.stage_created = true;
  HM_TRY_ASSIGN(auto stage, openDirectoryOwned(io, context.app_parent.get(), context.stage_name));

  const std::uint64_t newSize = patch.header.newSize;
  PatchedArchiveReader patched(*patch.control, *patch.diff, *patch.extra,
                               std::span<const std::uint8_t>(source.bytes.get(), source.size),
                               newSize, cancel);
  BufferedByteReader reader(patched, kChainReadBufferBytes);
  ExtractionTarget target{.fs = &io, .destination = stage.get()};
  auto recorded = extractArchiveRecordingRecipe(reader, newSize, &target);
  target.root.reset();
  stage.reset();
  if (!recorded) return fail(patched.error().value_or(recorded.error()));

  if (!patched.finished()) {
    // The tar may end exactly where the patch's output ends without the end checks having
    // run yet; one more read runs them. Any byte still to come means the tar stopped short.
    std::byte probe{};
    auto more = patched.read(std::span(&probe, 1));
    if (!more) return fail(patched.error().value_or(more.error()));
    if (*more != 0 || !patched.finished()) return fail(Error::IncompleteUpdatePatch);
  }
  freePatchSectionBuffers(*patch.control, *patch.diff, *patch.extra);
  return std::move(*recorded);
}

// One step: source tar in memory, patch downloaded, result unpacked into a fresh stage.
Result<ParsedRecipe> runChainStep(PrepareContext& context, ChainSource& source, unsigned step,
                                  std::string_view fromHash, CancellationToken* cancel) {
  FileSystem& io = context.fs();
  HM_TRY_ASSIGN(auto sourceTar, rebuildSourceTar(context, source));

  if (step == 0) HM_TRY(keepBaseRecipe(context, source.recipe.recipe));
  if (context.stage_created) HM_TRY(removeStepStage(context));

  PartialPatchFile partial(io, context.self_extraction.get(),
                           partialPatchFileName(context.req().transaction_id, step));
  HM_TRY(partial.create());
  HM_TRY(downloadPatch(context, partial.get(), fromHash, cancel));

  HM_TRY_ASSIGN(auto patchFile, FileSystemPositionalFile::open(io, partial.get()));
  HM_TRY_ASSIGN(auto patch, openPatch(patchFile, cancel));
  return unpackPatchedTar(context, patch, sourceTar, cancel);
}

Result<ParsedRecipe> chainUnguarded(PrepareContext& context, CancellationToken* cancel) {
  const PrepareRequest& request = context.req();
  HM_TRY_ASSIGN(auto base, loadBaseRecipe(context));

  ChainSource source{std::move(base), true};
  std::string fromHash = request.base_hash;
  std::set<std::string> usedFromHashes;
  for (unsigned step = 0; step < kMaxPatchChainSteps; ++step) {
    if (cancel) HM_TRY(cancel->check());
    HM_TRY(context.fs().checkCancelled());
    if (!usedFromHashes.insert(fromHash).second) return fail(Error::UpdatePatchCycle);

    HM_TRY_ASSIGN(auto recorded, runChainStep(context, source, step, fromHash, cancel));

    HM_TRY_ASSIGN(auto staged, inspectStagedBundle(context, context.stage_name, recorded.recipe, false));
    if (staged.hash == request.hash) {
      if (staged.version != request.version) return fail(Error::InvalidUpdateIdentity);
      if (request.tar_size && recorded.recipe.archive_size != *request.tar_size) {
        return fail(Error::ArchiveSizeMismatch);
      }
      if (request.tar_sha256 && recorded.recipe.archive_sha256 != *request.tar_sha256) {
        return fail(Error::ArchiveHashMismatch);
      }
      return recorded;
    }
    fromHash = staged.hash;
    source = ChainSource{std::move(recorded), false};
  }
  return fail(Error::UpdatePatchChainTooLong);
}

}  // namespace

std::string archiveCacheFileName(std::string_view hash) {
  std::string name(hash);
  name.append(".tar");
  return name;
}

std::string partialPatchFileName(std::string_view transactionId, unsigned step) {
  std::string name = ".patch-";
  name.append(transactionId).append("-").append(std::to_string(step)).append(".partial");
  return name;
}

Result<ParsedRecipe> stageViaPatchChain(PrepareContext& context, CancellationToken* cancel) {
  try {
    return chainUnguarded(context, cancel);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

bool isPartialPatchFileName(std::string_view name) noexcept {
  constexpr std::string_view prefix = ".patch-";
  constexpr std::string_view suffix = ".partial";
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  name = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (name.size() < 34 || !isLowerHex(name.substr(0, 32), 32) || name[32] != '-') return false;
  // The step in decimal without leading zeros, one the chain can reach.
  std::string_view step = name.substr(33);
  if (step.size() > 2 || (step.size() == 2 && step[0] == '0')) return false;
  unsigned value = 0;
  for (char c : step) {
    if (!isAsciiDigit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value < kMaxPatchChainSteps;
}

Status pruneArchiveCache(PrepareContext& context) {
  const std::string_view base = context.req().base_hash;
  return removeNamedFiles(
      context.fs(), context.self_extraction.get(),
      [base](std::string_view name) {
        if (name.size() < 5 || !name.ends_with(".tar")) return false;
        std::string_view stem = name.substr(0, name.size() - 4);
        return isBuildHash(stem) && stem != base;
      },
      [](const std::string&, Error error) -> Status { return fail(error); });
}

void removeAbandonedPartialPatches(FileSystem& io, FileHandle selfExtraction) noexcept {
  Status swept = removeNamedFiles(
      io, selfExtraction, isPartialPatchFileName, [](const std::string& name, Error error) -> Status {
        writeErrorDiagnostic("Warning: Could not remove interrupted update download " + name + ": ",
                             error);
        return {};
      });
  if (!swept) {
    writeErrorDiagnostic("Warning: Could not remove interrupted update downloads: ", swept.error());
  }
}

void warnArchivePruneFailed(Error error) noexcept {
  try {
    std::string line = "Could not remove obsolete update archives: ";
    line.append(errorName(error));
    writeDiagnosticLine(line);
  } catch (...) {
  }
}

}  // namespace hm
