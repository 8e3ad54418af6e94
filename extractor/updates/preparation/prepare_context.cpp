// The state of one update preparation run.

#include "extractor/updates/preparation/prepare_context.h"

#include <new>

#include "extractor/archive/recipe.h"
#include "extractor/foundation/path_rules.h"
#include "extractor/foundation/rooted_access.h"

namespace hm {

std::string prepareStageName(std::string_view appName, std::string_view transactionId) {
  std::string name;
  name.reserve(appName.size() + 9 + transactionId.size());
  name.append(appName).append(".prepare-").append(transactionId);
  return name;
}

Result<PrepareContext> makePrepareContext(FileSystem& io, const PrepareRequest& request,
                                          UniqueFileHandle selfExtraction,
                                          UniqueFileHandle appParent) {
  try {
    PrepareContext context;
    context.io = &io;
    context.request = &request;
    context.self_extraction = std::move(selfExtraction);
    context.app_parent = std::move(appParent);

    auto parent = pathParent(request.app_bundle_path);
    const std::string_view appName = pathLeaf(request.app_bundle_path);
    if (!parent || appName.empty()) return fail(Error::InvalidUpdatePath);

    context.app_parent_path = std::string(*parent);
    context.app_name = std::string(appName);
    context.stage_name = prepareStageName(appName, request.transaction_id);
    context.stage_path = joinPath(*parent, context.stage_name);
    context.prepared_name = preparedStageName(appName, request.hash);
    context.prepared_path = joinPath(*parent, context.prepared_name);
    context.self_extraction_path = joinPath(request.channel_root, kSelfExtractionFolder);
    HM_TRY_ASSIGN(context.recipe_name, recipeFileName(request.hash));
    context.recipe_path = joinPath(context.self_extraction_path, context.recipe_name);
    HM_TRY_ASSIGN(context.base_recipe_name, recipeFileName(request.base_hash));
    return context;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Result<std::string> readRecipeDocument(const PrepareContext& context, std::string_view recipeName) {
  return readArchiveDocument(context.fs(), context.self_extraction.get(), recipeName, kRecipeDocumentCap);
}

}  // namespace hm
