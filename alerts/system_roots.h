// The certificates the operating system trusts, added to an OpenSSL store:
// the "OS default store" of the HTTPS clients that trust the system.
#pragma once

#include <openssl/x509.h>

namespace zf::alerts {

void add_system_roots(X509_STORE* store);

}  // namespace zf::alerts
