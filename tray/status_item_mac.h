// The native status item of status_item_mac.mm, for application_mac.mm.
#pragma once

#include <memory>

#include "tray/status_bar_facility.h"

namespace zf::tray {

// Creates nothing native until its first call, on the main thread.
std::unique_ptr<StatusItem> native_status_item();

}  // namespace zf::tray
