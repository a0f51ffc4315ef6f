// A local HTTPS server for update traffic: a certificate authority made for
// the test, a server certificate for 127.0.0.1 signed by it, and the CA
// written to a bundle file that the client under test trusts alone.
#pragma once

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/test_support.h"

namespace zf::testing {

// Owns a key and the certificate made for it. The deleters are plain function pointers, so each
// member has to be given its own even while empty.
struct TestCertificate {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, &EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, &X509_free};
};

// Takes the value in OpenSSL's configuration syntax. The issuer is needed for the authority key
// identifier, which is read from the issuer's certificate. X509_add_ext stores a copy, so the
// extension is freed here.
inline void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (extension == nullptr) throw std::runtime_error("bad extension");
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// A CA when `issuer` is null, else a server certificate for 127.0.0.1.
inline TestCertificate make_certificate(const char* common_name, const TestCertificate* issuer) {
  // Gives every certificate of the process its own serial number.
  static std::atomic<long> serial{1};
  TestCertificate made;
  made.key.reset(EVP_EC_gen("P-256"));
  made.cert.reset(X509_new());
  X509* cert = made.cert.get();
  // The field counts from zero: 2 means X.509 version 3, the one that has extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  // Valid from an hour ago until a day from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, made.key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer ? issuer->cert.get() : cert;
  // A CA is its own signer, so its subject must be filled in before it is copied here.
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  // Hashes the public key set above. It has to precede the authority identifier, which for a CA
  // looks up this very extension in the same certificate.
  add_extension(cert, signer, NID_subject_key_identifier, "hash");
  add_extension(cert, signer, NID_authority_key_identifier, "keyid:always");
  if (issuer == nullptr) {
    add_extension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert, signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert, signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // Comes last because the signature covers everything set before it.
  X509_sign(cert, issuer ? issuer->key.get() : made.key.get(), EVP_sha256());
  return made;
}

inline void write_pem(const TestCertificate& cert, const std::filesystem::path& path) {
  BIO* out = BIO_new_file(platform::path_utf8(path).c_str(), "w");
  PEM_write_bio_X509(out, cert.cert.get());
  BIO_free(out);
}

// Members are built in declaration order: the CA signs the leaf, and the server takes the leaf's
// certificate and key.
class HttpsFeed {
 public:
  // Writes the CA bundle into `dir`; add routes to server(), then start().
  explicit HttpsFeed(const std::filesystem::path& dir)
      : ca_(make_certificate("Zelor Test CA", nullptr)),
        leaf_(make_certificate("127.0.0.1", &ca_)),
        server_(leaf_.cert.get(), leaf_.key.get()),
        ca_bundle_(dir / "test-ca.pem") {
    write_pem(ca_, ca_bundle_);
  }
  ~HttpsFeed() {
    // Ends the accept loop so that the join can return; without start() there is no thread to
    // join.
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  httplib::SSLServer& server() { return server_; }
  void start() {
    // Binding on the calling thread means that url() has the real port once start() returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only works once the accept loop runs.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Meaningful only after start(); until then the port is 0.
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  const std::filesystem::path& ca_bundle() const { return ca_bundle_; }

 private:
  TestCertificate ca_;
  TestCertificate leaf_;
  httplib::SSLServer server_;
  std::filesystem::path ca_bundle_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace zf::testing
