/*
 * Looks the keyword setting up through the hot store, handing the caller's fallback on.
 */
#include "storage/hot_settings.h"

#include "storage/hot_store.h"
#include "storage/settings_keys.h"

namespace zf::storage {

std::string keywords_hot(std::string_view fallback) {
  return storage::hot_store::setting(storage::kKeyword, fallback);
}

}  // namespace zf::storage
