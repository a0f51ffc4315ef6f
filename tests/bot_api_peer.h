// A stand-in for the Telegram Bot API on 127.0.0.1: plain HTTP or HTTPS with
// a certificate from a CA made at run time, scripted answers, a record of
// what it received and a count of the connections it accepted; a relay that
// stands for the network between (slow, or hanging up); plus raw listeners
// that stay silent, hang up or send only the head of an answer, and ports
// that refuse.
// Header-only so that tests and benchmarks share it.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "alerts/bot_transport.h"
#include "platform/path_text.h"
#include "platform/socket.h"

namespace zf::testing {

// A CA and one server certificate it signed, written as PEM files.
class TestCa {
 public:
  // `names`: subjectAltName entries of the server certificate, e.g.
  // "DNS:localhost,IP:127.0.0.1".
  TestCa(const std::filesystem::path& dir, const std::string& names) {
    std::filesystem::create_directories(dir);
    ca_pem_ = dir / "test-ca.pem";
    cert_pem_ = dir / "server-cert.pem";
    key_pem_ = dir / "server-key.pem";
    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* ca = make_cert(ca_key, ca_key, nullptr, "Zelor Test CA", "critical,CA:TRUE", "critical,keyCertSign,cRLSign",
                         "");
    X509* cert = make_cert(key, ca_key, ca, "zelor test server", "critical,CA:FALSE", "critical,digitalSignature",
                           names);
    write(ca_pem_, [&](FILE* f) { return PEM_write_X509(f, ca); });
    write(cert_pem_, [&](FILE* f) { return PEM_write_X509(f, cert); });
    write(key_pem_, [&](FILE* f) { return PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr); });
    X509_free(cert);
    X509_free(ca);
    EVP_PKEY_free(key);
    EVP_PKEY_free(ca_key);
  }
  const std::filesystem::path& ca_pem() const { return ca_pem_; }
  const std::filesystem::path& cert_pem() const { return cert_pem_; }
  const std::filesystem::path& key_pem() const { return key_pem_; }

 private:
  static X509* make_cert(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const std::string& common_name,
                         const char* basic, const char* usage, const std::string& names) {
    static int serial = 1;
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    auto extend = [&](int nid, const char* value) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      if (ext == nullptr) throw std::runtime_error("bad certificate extension");
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    };
    extend(NID_basic_constraints, basic);
    extend(NID_key_usage, usage);
    extend(NID_subject_key_identifier, "hash");
    if (issuer) extend(NID_authority_key_identifier, "keyid");
    if (!names.empty()) {
      extend(NID_subject_alt_name, names.c_str());
      extend(NID_ext_key_usage, "serverAuth");
    }
    if (X509_sign(cert, signer, EVP_sha256()) == 0) throw std::runtime_error("cannot sign certificate");
    return cert;
  }
  template <typename Writer>
  static void write(const std::filesystem::path& path, Writer writer) {
    FILE* f = std::fopen(platform::path_utf8(path).c_str(), "w");
    if (f == nullptr || writer(f) != 1) throw std::runtime_error("cannot write " + platform::path_utf8(path));
    std::fclose(f);
  }

  std::filesystem::path ca_pem_, cert_pem_, key_pem_;
};

// One scripted answer.
struct PeerAnswer {
  int status = 200;
  std::string body = R"({"ok": true, "result": {}})";
  std::string content_type = "application/json";
  httplib::Headers headers;  // added to the answer
};

struct PeerRequest {
  std::string method;
  std::string path;
  httplib::Headers headers;
  std::string body;
  std::chrono::steady_clock::time_point at;  // when it arrived
  bool has_header(const std::string& name) const { return headers.find(name) != headers.end(); }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// The Bot API stand-in. Answers come from the script in order; once it is
// used up, the last answer repeats. It keeps connections alive as a server
// would (for 5 s unused, without delaying small writes), each on a thread of
// its own, so that the connections its clients keep never hold back a new
// one.
class BotApiPeer {
 public:
  // Plain HTTP; with `ca`, HTTPS with its server certificate.
  explicit BotApiPeer(const TestCa* ca = nullptr) {
    if (ca) {
      server_ = std::make_unique<httplib::SSLServer>(platform::path_utf8(ca->cert_pem()).c_str(),
                                                     platform::path_utf8(ca->key_pem()).c_str());
      if (!server_->is_valid()) throw std::runtime_error("TLS server not usable");
    } else {
      server_ = std::make_unique<httplib::Server>();
    }
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      PeerAnswer answer;
      {
        std::lock_guard lock(mutex_);
        received_.push_back({req.method, req.path, req.headers, req.body, std::chrono::steady_clock::now()});
        if (!script_.empty()) {
          answer = script_.front();
          if (script_.size() > 1) script_.pop_front();
        }
      }
      res.status = answer.status;
      for (const auto& [name, value] : answer.headers) res.set_header(name, value);
      res.set_content(answer.body, answer.content_type.c_str());
    };
    server_->Get(R"(.*)", handler);
    server_->Post(R"(.*)", handler);
    server_->set_keep_alive_max_count(1000);
    server_->set_tcp_nodelay(true);
    server_->new_task_queue = [this] { return new ConnectionThreads(connections_); };
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind the peer");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~BotApiPeer() {
    // The connections this process keeps would hold the server until they
    // time out.
    alerts::close_idle_bot_connections();
    server_->stop();
    thread_.join();
  }

  void script(std::vector<PeerAnswer> answers) {
    std::lock_guard lock(mutex_);
    script_.assign(answers.begin(), answers.end());
  }
  std::vector<PeerRequest> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  // Connections accepted so far.
  int connections() const { return connections_.load(); }
  int port() const { return port_; }
  // The base address a client uses, on 127.0.0.1 or a named host.
  std::string base(const std::string& host = "127.0.0.1") const {
    return std::string(dynamic_cast<httplib::SSLServer*>(server_.get()) ? "https" : "http") + "://" + host + ":" +
           std::to_string(port_);
  }

 private:
  // One thread per accepted connection, counted.
  class ConnectionThreads : public httplib::TaskQueue {
   public:
    explicit ConnectionThreads(std::atomic<int>& count) : count_(count) {}
    void enqueue(std::function<void()> task) override {
      ++count_;
      std::lock_guard lock(mutex_);
      threads_.emplace_back(std::move(task));
    }
    void shutdown() override {
      std::vector<std::thread> threads;
      {
        std::lock_guard lock(mutex_);
        threads.swap(threads_);
      }
      for (auto& thread : threads) thread.join();
    }

   private:
    std::atomic<int>& count_;
    std::mutex mutex_;
    std::vector<std::thread> threads_;
  };

  std::atomic<int> connections_{0};
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::deque<PeerAnswer> script_;
  std::vector<PeerRequest> received_;
};

// Accepts connections (through the kernel's backlog) and never answers.
class SilentPeer {
 public:
  SilentPeer() : socket_(platform::listen_loopback(0)) {
    if (socket_ == platform::kNoSocket) throw std::runtime_error("cannot listen");
    port_ = platform::local_port(socket_);
  }
  ~SilentPeer() { platform::close_socket(socket_); }
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;
  int port() const { return port_; }
  platform::SocketHandle socket() const { return socket_; }

 private:
  platform::SocketHandle socket_;
  int port_ = 0;
};

// Reads each request and writes `head` (nothing by default); then hangs up,
// or with `hold` keeps the connection open and silent until the peer ends.
class HangUpPeer {
 public:
  explicit HangUpPeer(std::string head = "", bool hold = false) : head_(std::move(head)) {
    thread_ = std::thread([this, hold] {
      // Waits on the listener and the waker: a shut-down listener wakes a
      // blocked accept on Linux, not on Windows.
      std::vector<platform::SocketWait> waits{{listener_.socket(), platform::kReadable},
                                              {stop_.handle(), platform::kReadable}};
      while (true) {
        if (platform::wait_sockets(waits, std::chrono::milliseconds(-1)) < 0 || waits[1].ready) return;
        if (!waits[0].ready) continue;
        platform::SocketHandle client = platform::accept_connection(listener_.socket());
        if (client == platform::kNoSocket) return;
        char buffer[4096];
        platform::receive_some(client, buffer, sizeof buffer);
        platform::send_all(client, head_);
        if (hold) {
          held_.push_back(client);
        } else {
          platform::close_socket(client);
        }
      }
    });
  }
  ~HangUpPeer() {
    stop_.notify();
    thread_.join();
    for (platform::SocketHandle client : held_) platform::close_socket(client);
  }
  int port() const { return listener_.port(); }

 private:
  SilentPeer listener_;
  platform::SocketWaker stop_;
  std::string head_;
  std::vector<platform::SocketHandle> held_;  // only the accepting thread touches it until the join
  std::thread thread_;
};

// A TCP relay on 127.0.0.1 in front of a server's port, standing for the
// network between: it counts the connections it accepted; with `one_way`, it
// delays every byte by that much each way, and a connection's first bytes
// by one round trip more, the TCP handshake's; it can hang up every
// connection it holds, as a server ends idle ones, or take the server's
// answers and hang up instead of passing them on.
class Relay {
 public:
  explicit Relay(int target_port, std::chrono::milliseconds one_way = std::chrono::milliseconds(0))
      : target_(target_port), one_way_(one_way) {
    accepter_ = std::thread([this] { accept_all(); });
  }
  ~Relay() {
    stop_.notify();
    accepter_.join();
    std::vector<std::unique_ptr<Link>> links;
    {
      std::lock_guard lock(mutex_);
      links.swap(links_);
    }
    for (auto& link : links) link->end();
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  int port() const { return listener_.port(); }
  std::string base(const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port());
  }
  int connections() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(links_.size());
  }
  // Closes every connection now; the client reads their end.
  void hang_up() {
    std::lock_guard lock(mutex_);
    for (auto& link : links_) link->end();
  }
  // From now on, whatever the server answers ends its connection unseen.
  void swallow_answers() { swallow_ = true; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Chunk {
    std::string data;
    Clock::time_point due;
  };
  struct Direction {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Chunk> chunks;
    bool done = false;
  };
  struct Link {
    platform::SocketHandle client = platform::kNoSocket;
    platform::SocketHandle server = platform::kNoSocket;
    Clock::time_point accepted;
    platform::SocketWaker wake;
    std::atomic<bool> ended{false};
    Direction up, down;  // client to server, server to client
    std::vector<std::thread> threads;

    void end() {
      if (ended.exchange(true)) return;
      platform::shutdown_socket(client);
      platform::shutdown_socket(server);
      wake.notify();
      for (Direction* direction : {&up, &down}) {
        std::lock_guard lock(direction->mutex);
        direction->changed.notify_all();
      }
    }
    ~Link() {
      end();
      for (auto& thread : threads) thread.join();
      platform::close_socket(client);
      platform::close_socket(server);
    }
  };

  void accept_all() {
    std::vector<platform::SocketWait> waits{{listener_.socket(), platform::kReadable},
                                            {stop_.handle(), platform::kReadable}};
    while (true) {
      if (platform::wait_sockets(waits, std::chrono::milliseconds(-1)) < 0 || waits[1].ready) return;
      if (!waits[0].ready) continue;
      platform::SocketHandle client = platform::accept_connection(listener_.socket());
      if (client == platform::kNoSocket) return;
      auto link = std::make_unique<Link>();
      link->client = client;
      link->accepted = Clock::now();
      link->server = platform::connect_loopback(target_);
      Link* l = link.get();
      if (l->server != platform::kNoSocket) {
        l->threads.emplace_back([this, l] { read(*l, l->client, l->up, true); });
        l->threads.emplace_back([this, l] { write(*l, l->server, l->up); });
        l->threads.emplace_back([this, l] { read(*l, l->server, l->down, false); });
        l->threads.emplace_back([this, l] { write(*l, l->client, l->down); });
      } else {
        l->end();
      }
      std::lock_guard lock(mutex_);
      links_.push_back(std::move(link));
    }
  }

  void read(Link& link, platform::SocketHandle from, Direction& direction, bool upward) {
    std::vector<platform::SocketWait> waits{{from, platform::kReadable}, {link.wake.handle(), platform::kReadable}};
    char buffer[16384];
    while (!link.ended) {
      if (platform::wait_sockets(waits, std::chrono::milliseconds(-1)) < 0 || waits[1].ready) break;
      if (!waits[0].ready) continue;
      std::ptrdiff_t got = platform::receive_some(from, buffer, sizeof buffer);
      if (got <= 0) break;
      if (!upward && swallow_) {
        link.end();
        break;
      }
      Clock::time_point now = Clock::now();
      Clock::time_point due = upward ? std::max(now, link.accepted + 2 * one_way_) + one_way_ : now + one_way_;
      std::lock_guard lock(direction.mutex);
      direction.chunks.push_back({std::string(buffer, static_cast<std::size_t>(got)), due});
      direction.changed.notify_all();
    }
    std::lock_guard lock(direction.mutex);
    direction.done = true;
    direction.changed.notify_all();
  }

  void write(Link& link, platform::SocketHandle to, Direction& direction) {
    while (true) {
      std::unique_lock lock(direction.mutex);
      direction.changed.wait(lock, [&] { return link.ended || direction.done || !direction.chunks.empty(); });
      if (link.ended || direction.chunks.empty()) break;
      Clock::time_point due = direction.chunks.front().due;
      if (direction.changed.wait_until(lock, due, [&] { return link.ended.load(); })) break;
      // What is due goes out in one write, as a link passes on packets
      // that came back to back (the relay's own sockets would hold a
      // second small write until the first is acknowledged).
      std::string out;
      for (Clock::time_point now = Clock::now();
           !direction.chunks.empty() && direction.chunks.front().due <= now + std::chrono::milliseconds(1);) {
        out += direction.chunks.front().data;
        direction.chunks.pop_front();
      }
      lock.unlock();
      if (!platform::send_all(to, out)) break;
    }
    link.end();
  }

  int target_;
  std::chrono::milliseconds one_way_;
  std::atomic<bool> swallow_{false};
  SilentPeer listener_;
  platform::SocketWaker stop_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Link>> links_;
  std::thread accepter_;
};

// A loopback port that nothing listens on.
inline int closed_port() {
  SilentPeer taken;
  return taken.port();
}

}  // namespace zf::testing
