// The one owner of libtdjson in a process: TDLib's log settings, the single
// receiver thread that calls td_receive, and the matching of answers to
// requests by "@extra". Higher layers (telegram_client.h) build on it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/env.h"

namespace zf::telegram {

using Json = nlohmann::json;

// Runs a synchronous TDLib method (td_execute) and returns its result.
Json td_execute(const Json& query);

// Keeps TDLib's own log out of standard error: verbosity 1 into `log_file`
// (rotated at 10 MB), or no log at all when it is empty. Applied before the
// first instance is created; later calls only change the file.
void configure_tdlib_log(platform::Env& env, const std::filesystem::path& log_file);

// One TDLib client instance. Requests may be sent from any thread. Updates
// (objects without "@extra") go to `sink`, called on the receiver thread in
// TDLib's order: it must be quick and must never wait for the network, the
// database or this instance's answers.
class TdInstance {
 public:
  using UpdateSink = std::function<void(const Json& update)>;

  explicit TdInstance(UpdateSink sink);
  // Stops receiving for this instance; closing it is the caller's business.
  ~TdInstance();
  TdInstance(const TdInstance&) = delete;
  TdInstance& operator=(const TdInstance&) = delete;

  int id() const { return id_; }

  // Sends `query` and waits up to `timeout` for its answer. Throws
  // TelegramError for an `error` answer, kTimeout when nothing came (a later
  // answer is discarded) and kClosed once the instance has closed.
  Json request(Json query, std::chrono::milliseconds timeout);
  // Sends without waiting; the answer is discarded.
  void send(Json query);

  // A request whose answer may be awaited more than once (a heartbeat that
  // keeps at most one call outstanding).
  struct Pending {
    std::string extra;
    std::string method;
    std::optional<Json> answer;
  };
  using Ticket = std::shared_ptr<Pending>;
  Ticket start(Json query);
  // The answer, or absent after `timeout` (the ticket stays open). Throws as
  // request() does for an error answer or a closed instance.
  std::optional<Json> wait(const Ticket& ticket, std::chrono::milliseconds timeout);
  // Stops waiting for the ticket: its answer, when it comes, is discarded.
  void forget(const Ticket& ticket);

  bool closed() const { return closed_; }

  // Answers that came for no waiting request, in this process (tests).
  static long discarded_answers();

 private:
  friend class Receiver;
  void deliver(Json object);

  int id_ = 0;
  UpdateSink sink_;
  std::mutex mutex_;
  std::condition_variable answered_;
  std::map<std::string, std::shared_ptr<Pending>> pending_;
  std::atomic<bool> closed_{false};
};

}  // namespace zf::telegram
