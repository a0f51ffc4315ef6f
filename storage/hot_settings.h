// The settings read for every message, on the hot store's connection.
#pragma once

#include <optional>
#include <string>

#include "storage/rules_store.h"
#include <string_view>

namespace zf::storage {

// The rules revision ("0" before any rule): it moves with every write of
// the keywords or of a rule the matcher is built from.
std::string rules_revision_hot();
// As storage::quiet_hours.
std::optional<QuietHours> quiet_hours_hot();

}  // namespace zf::storage
