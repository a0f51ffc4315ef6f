#include "alerts/text_rules.h"

#include <algorithm>

namespace zf::alerts {

std::string delivery_state(const DeliveryDetails& details) {
  auto delivered = std::count_if(details.begin(), details.end(),
                                 [](const auto& entry) { return entry.second == "delivered"; });
  // A channel held back on purpose (the quiet hours) neither delivered nor
  // failed: it is left out of the count.
  auto held = std::count_if(details.begin(), details.end(),
                            [](const auto& entry) { return entry.second.rfind("held", 0) == 0; });
  if (!details.empty() && static_cast<std::size_t>(delivered + held) == details.size()) return "delivered";
  if (delivered > 0) return "partial";
  return "failed";
}

}  // namespace zf::alerts
