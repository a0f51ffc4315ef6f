#include "storage/hot_settings.h"

#include "storage/monitor_store.h"
#include "storage/settings_keys.h"

namespace zf::storage {

std::optional<QuietHours> quiet_hours_hot() {
  return quiet_hours_of(storage::monitor_store::setting(storage::kQuietHoursStart),
                        storage::monitor_store::setting(storage::kQuietHoursEnd));
}

std::string rules_revision_hot() { return storage::monitor_store::setting(storage::kRulesRevision, "0"); }

}  // namespace zf::storage
