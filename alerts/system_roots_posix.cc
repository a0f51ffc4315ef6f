// OpenSSL's default paths: the system's bundle on Linux. On macOS they name
// the build machine's OpenSSL directory; the Keychain's roots are the macOS
// build's to add.
#include "alerts/system_roots.h"

namespace zf::alerts {

void add_system_roots(X509_STORE* store) { X509_STORE_set_default_paths(store); }

}  // namespace zf::alerts
