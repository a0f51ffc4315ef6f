// Until the Telegram account layer is part of the build, its routes are
// not offered.
#include "dashboard/routes.h"

namespace zf::dashboard {

void register_account_routes(Router&) {}

}  // namespace zf::dashboard
