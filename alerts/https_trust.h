// The verified TLS trust used for every Bot API request: the system's default
// certificate store plus every certificate of the CA bundle shipped with the
// application, peer and host name verified, TLS 1.2 or newer. Also the one
// shipped bundle and curl's one global set-up, for every HTTPS user of the
// process.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include <curl/curl.h>
#include <openssl/x509.h>

namespace zf::alerts {

class TlsContext {
 public:
  // Trusts the system store (when `system_store`) and every certificate of
  // `bundle`; a missing or unreadable bundle adds nothing. Reads both files
  // now, once.
  static std::unique_ptr<TlsContext> build(const std::optional<std::filesystem::path>& bundle,
                                           bool system_store = true);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // Sets peer and host verification, TLS 1.2 or newer and this trust on a
  // curl handle; the handle keeps a pointer to `*this` for its transfers.
  void apply(CURL* curl) const;

  // Certificates taken from the bundle.
  int bundle_certificates() const { return bundle_certificates_; }
  // Never the same for two contexts of the process, even one built where a
  // freed one was: a kept connection is reused only under the trust that
  // verified it.
  unsigned long long id() const { return id_; }
  X509_STORE* store() const { return store_; }

 private:
  TlsContext() = default;
  X509_STORE* store_ = nullptr;
  int bundle_certificates_ = 0;
  unsigned long long id_ = 0;
};

// The shipped CA bundle: "cacert.pem" in the resource directory. A
// development run, whose resources are the source tree, falls back to the
// copy the build generated from the machine's ca-certificates. When neither
// file exists, still the resource directory's path: reading it then adds no
// certificate, so update traffic (trusting only this bundle) fails rather
// than trusting anything else.
std::filesystem::path shipped_ca_bundle();

// curl's global set-up, done once for the process before its first handle
// (safe when several threads get there together).
void curl_init_once();

// The one context of the process, built on first use (safe when several
// threads get there together) and shared read-only by every thread after.
const TlsContext& telegram_ssl_context();

}  // namespace zf::alerts
