// Until the message pipeline exists the monitor only keeps the connection.
#include "monitor/pipeline.h"

namespace zf::monitor {

void run_monitor(telegram::Client& client, const Config&) { client.run_until_disconnected(); }

}  // namespace zf::monitor
