// An alert's state from its per-channel delivery results.
#pragma once

#include <string>

#include "storage/types.h"

namespace zf::alerts {

// "delivered", "partial" or "failed"; a result beginning with "held" (held
// back on purpose) counts as neither.
std::string delivery_state(const DeliveryDetails& details);

}  // namespace zf::alerts
