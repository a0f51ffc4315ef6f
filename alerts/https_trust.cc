// One OpenSSL store for the process, built once from the system's trusted
// roots (system_roots_*.cc) and the shipped bundle, and handed to every connection curl makes
// (reference counted) instead of parsing certificates per connection. Host
// names are checked by OpenSSL against the name curl connects to.
#include "alerts/https_trust.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>

#include "alerts/system_roots.h"
#include "platform/path_text.h"
#include "platform/paths.h"

namespace zf::alerts {

namespace fs = std::filesystem;

namespace {

bool expect_host(CURL* curl, X509_VERIFY_PARAM* param) {
  char* url = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || url == nullptr) return false;
  CURLU* parsed = curl_url();
  char* host = nullptr;
  bool ok = parsed && curl_url_set(parsed, CURLUPART_URL, url, 0) == CURLUE_OK &&
            curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK;
  if (ok) {
    std::string name = host;
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
      ERR_clear_error();
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      ok = X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) == 1;
    }
  }
  curl_free(host);
  curl_url_cleanup(parsed);
  return ok;
}

// curl builds a fresh SSL_CTX per connection; each one gets the shared store
// (reference counted) instead of loading certificates again.
CURLcode install_trust(CURL* curl, void* ssl_ctx, void* user) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  const auto* self = static_cast<const TlsContext*>(user);
  SSL_CTX_set1_cert_store(ctx, self->store());
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return CURLE_SSL_CIPHER;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // OpenSSL checks the name during the handshake as well, so a mismatch
  // fails there with its own verification code; curl checks it again.
  return expect_host(curl, SSL_CTX_get0_param(ctx)) ? CURLE_OK : CURLE_SSL_CONNECT_ERROR;
}

int add_bundle(X509_STORE* store, const fs::path& bundle) {
  int added = 0;
  // OpenSSL reads the name as UTF-8 on every system.
  BIO* in = BIO_new_file(platform::path_utf8(bundle).c_str(), "r");
  if (in == nullptr) {
    ERR_clear_error();
    return 0;
  }
  while (X509* cert = PEM_read_bio_X509_AUX(in, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  BIO_free(in);
  // The end of the file leaves an error queued; a later handshake on this
  // thread must not see it.
  ERR_clear_error();
  return added;
}

}  // namespace

std::unique_ptr<TlsContext> TlsContext::build(const std::optional<fs::path>& bundle, bool system_store) {
  static std::atomic<unsigned long long> built{0};
  std::unique_ptr<TlsContext> context(new TlsContext());
  context->id_ = ++built;
  context->store_ = X509_STORE_new();
  if (context->store_ == nullptr) throw std::bad_alloc();
  if (system_store) add_system_roots(context->store_);
  if (bundle) context->bundle_certificates_ = add_bundle(context->store_, *bundle);
  ERR_clear_error();
  return context;
}

TlsContext::~TlsContext() { X509_STORE_free(store_); }

void TlsContext::apply(CURL* curl) const {
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // Nothing for curl to load per connection: the store comes from us.
  curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &install_trust);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, const_cast<TlsContext*>(this));
}

fs::path shipped_ca_bundle() {
  std::error_code ignored;
  fs::path installed = platform::resource_dir() / "cacert.pem";
  if (fs::is_regular_file(installed, ignored)) return installed;
#ifdef ZELOR_BUILD_CA_BUNDLE
  if (!platform::frozen()) {
    fs::path generated = ZELOR_BUILD_CA_BUNDLE;
    if (fs::is_regular_file(generated, ignored)) return generated;
  }
#endif
  return installed;
}

void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

const TlsContext& telegram_ssl_context() {
  // Never freed: a worker thread may still be connecting while the process
  // runs its exit handlers.
  static const TlsContext* const context = TlsContext::build(shipped_ca_bundle()).release();
  return *context;
}

}  // namespace zf::alerts
