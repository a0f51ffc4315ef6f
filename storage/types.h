// Small value types shared by the store and its callers.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zf {

// Channel name ("bot", "desktop", "saved_messages") to its result, in the
// order the channels were attempted. Order matters: it is written as is.
using DeliveryDetails = std::vector<std::pair<std::string, std::string>>;

}  // namespace zf
