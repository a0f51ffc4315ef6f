#include "storage/hot_settings.h"

#include "storage/hot_store.h"
#include "storage/settings_keys.h"

namespace zf::storage {

std::string keywords_hot(std::string_view fallback) {
  return monitor::hot_store::setting(settings::kKeyword, fallback);
}

}  // namespace zf::storage
