// Windows keeps its trusted roots in the ROOT system store, not in files:
// OpenSSL's default paths there name the build machine's directories. Each
// root is copied into the OpenSSL store once, when the store is built.
#include <windows.h>
#include <wincrypt.h>

#include "alerts/system_roots.h"

namespace zf::alerts {

void add_system_roots(X509_STORE* store) {
  HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
  if (roots == nullptr) return;
  PCCERT_CONTEXT certificate = nullptr;
  while ((certificate = CertEnumCertificatesInStore(roots, certificate)) != nullptr) {
    const unsigned char* der = certificate->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(certificate->cbCertEncoded));
    if (x509 == nullptr) continue;  // a form OpenSSL cannot read: not ours to trust
    X509_STORE_add_cert(store, x509);  // a duplicate is refused and changes nothing
    X509_free(x509);
  }
  CertCloseStore(roots, 0);
}

}  // namespace zf::alerts
