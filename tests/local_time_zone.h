// The local time zone of this test process, for code that formats local
// time through the C runtime.
#pragma once

namespace zf::testing {

// `zone` in the form both C runtimes read: a name of three letters and the
// hours west of UTC, without daylight saving time ("BRT3").
void use_local_time_zone(const char* zone);

}  // namespace zf::testing
