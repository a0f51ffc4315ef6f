// The verified TLS trust used for every Bot API request: the system's default
// certificate store plus every certificate of the CA bundle shipped with the
// application, peer and host name verified, TLS 1.2 or newer.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include <curl/curl.h>
#include <openssl/x509.h>

namespace zf::telegram_tls {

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
  X509_STORE* store() const { return store_; }

 private:
  TlsContext() = default;
  X509_STORE* store_ = nullptr;
  int bundle_certificates_ = 0;
};

// The shipped bundle: "cacert.pem" in the resource directory; a development
// run, whose resources are the source tree, falls back to the copy the build
// generated from the machine's ca-certificates. Absent when neither exists.
std::optional<std::filesystem::path> shipped_ca_bundle();

// The one context of the process, built on first use (safe when several
// threads get there together) and shared read-only by every thread after.
const TlsContext& telegram_ssl_context();

}  // namespace zf::telegram_tls
