#include "storage/hot_settings.h"

#include "storage/hot_store.h"
#include "storage/settings_keys.h"

namespace zf::storage {

std::string keywords_hot(std::string_view fallback) {
  return storage::hot_store::setting(storage::kKeyword, fallback);
}

MatchKey match_key_hot(std::string_view fallback) {
  auto [keywords, revision] = storage::hot_store::two_settings(storage::kKeyword, storage::kRulesRevision);
  return {keywords ? std::move(*keywords) : std::string(fallback), revision.value_or("0")};
}

}  // namespace zf::storage
