// The full route of update preparation: the downloaded archive unpacked into the stage.

#include "extractor/updates/preparation/full_archive_staging.h"

#include "extractor/archive/stage_unpack.h"
#include "extractor/updates/preparation/patch_chain.h"

namespace hm {

Status streamFullArchiveIntoStage(FullArchiveConsumer& consumer, ByteReader& body) {
  PrepareContext& context = *consumer.context;
  // The recipe is written only once the stage has passed its checks.
  HM_TRY_ASSIGN(auto recorded, unpackIntoStage(context.fs(), body, consumer.stage,
                                               StageUnpackOptions{
                                                   .expectedTarSize = context.req().tar_size,
                                                   .tarLimit = kMaxUpdateArchiveBytes + 1,
                                               }));
  const bool tooLarge = recorded.recipe.archive_size > kMaxUpdateArchiveBytes;
  consumer.recipe = std::move(recorded);
  if (tooLarge) return fail(Error::UpdateArchiveTooLarge);
  return {};
}

}  // namespace hm
