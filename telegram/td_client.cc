// One receiver thread per process reads every TDLib instance's output
// (td_receive is process-wide) and routes each answer by its "@extra" to the
// request waiting for it, and each update to its instance's handler.
// Requests wait on their own ticket with a time-out; a ticket abandoned after
// its time-out is forgotten so a late answer is dropped, not misdelivered.
#include "telegram/td_client.h"

#include <thread>

#include "telegram/tdjson_library.h"
#include "telegram/telegram_errors.h"
#include "platform/path_text.h"

namespace zf::telegram {

namespace {

std::atomic<long> g_discarded{0};
std::atomic<unsigned long long> g_next_extra{1};

std::mutex g_log_mutex;
bool g_log_configured = false;

void apply_log(const std::filesystem::path& log_file) {
  td_execute({{"@type", "setLogVerbosityLevel"}, {"new_verbosity_level", 1}});
  Json stream = {{"@type", "logStreamEmpty"}};
  if (!log_file.empty()) {
    std::error_code ignored;
    std::filesystem::create_directories(log_file.parent_path(), ignored);
    stream = {{"@type", "logStreamFile"},
              {"path", platform::path_utf8(log_file)},
              {"max_file_size", 10 * 1024 * 1024},
              {"redirect_stderr", false}};
  }
  Json answer = td_execute({{"@type", "setLogStream"}, {"log_stream", stream}});
  // An unwritable file leaves TDLib on standard error: fall back to no log.
  if (answer.value("@type", "") == "error")
    td_execute({{"@type", "setLogStream"}, {"log_stream", {{"@type", "logStreamEmpty"}}}});
}

void ensure_log_configured() {
  std::lock_guard lock(g_log_mutex);
  if (g_log_configured) return;
  apply_log({});
  g_log_configured = true;
}

}  // namespace

Json td_execute(const Json& query) {
  const char* result = tdjson().execute(query.dump().c_str());
  if (!result) return Json();
  return Json::parse(result, nullptr, false);
}

void configure_tdlib_log(platform::Env& env, const std::filesystem::path& log_file) {
  tdjson(env);
  std::lock_guard lock(g_log_mutex);
  apply_log(log_file);
  g_log_configured = true;
}

// The process-wide receiver: td_receive is one queue for every instance and
// must be called from one thread only. The thread runs while any instance is
// registered, so none is left calling into TDLib at process exit.
class Receiver {
 public:
  static Receiver& get() {
    static Receiver receiver;
    return receiver;
  }

  void add(TdInstance* instance) {
    std::lock_guard lifecycle(lifecycle_);
    std::lock_guard lock(mutex_);
    instances_[instance->id_] = instance;
    if (!running_) {
      running_ = true;
      thread_ = std::thread([this] { loop(); });
    }
  }

  void remove(TdInstance* instance) {
    // Held through the join: a new instance cannot start a second receiver
    // while the old one may still be inside td_receive.
    std::lock_guard lifecycle(lifecycle_);
    std::thread finished;
    {
      std::lock_guard lock(mutex_);
      instances_.erase(instance->id_);
      if (instances_.empty() && running_) {
        running_ = false;
        finished = std::move(thread_);
      }
    }
    if (finished.joinable()) finished.join();
  }

 private:
  ~Receiver() {
    std::lock_guard lifecycle(lifecycle_);
    std::thread last;
    {
      std::lock_guard lock(mutex_);
      running_ = false;
      last = std::move(thread_);
    }
    if (last.joinable()) last.join();
  }

  void loop() {
    const TdjsonApi& api = tdjson();
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (!running_) return;
      }
      const char* text = api.receive(0.1);
      if (!text) continue;
      // TDLib reuses the buffer on the next call: parse (copy) at once.
      Json object = Json::parse(text, nullptr, false);
      if (object.is_discarded() || !object.is_object()) continue;
      int client_id = object.value("@client_id", 0);
      std::lock_guard lock(mutex_);
      auto it = instances_.find(client_id);
      if (it == instances_.end()) {
        if (object.contains("@extra")) ++g_discarded;
        continue;
      }
      it->second->deliver(std::move(object));
    }
  }

  std::mutex lifecycle_;  // never taken by the receiver thread
  std::mutex mutex_;
  std::map<int, TdInstance*> instances_;
  bool running_ = false;
  std::thread thread_;
};

TdInstance::TdInstance(UpdateSink sink) : sink_(std::move(sink)) {
  const TdjsonApi& api = tdjson();
  ensure_log_configured();
  id_ = api.create_client_id();
  Receiver::get().add(this);
}

TdInstance::~TdInstance() { Receiver::get().remove(this); }

long TdInstance::discarded_answers() { return g_discarded; }

void TdInstance::send(Json query) {
  query["@extra"] = "zf-drop-" + std::to_string(g_next_extra++);
  tdjson().send(id_, query.dump().c_str());
}

TdInstance::Ticket TdInstance::start(Json query) {
  auto ticket = std::make_shared<Pending>();
  ticket->method = query.value("@type", "");
  if (closed_) throw TelegramError(ErrorKind::kClosed, "Telegram client closed before " + ticket->method, 500);
  ticket->extra = "zf-" + std::to_string(g_next_extra++);
  query["@extra"] = ticket->extra;
  {
    std::lock_guard lock(mutex_);
    pending_[ticket->extra] = ticket;
  }
  tdjson().send(id_, query.dump().c_str());
  return ticket;
}

std::optional<Json> TdInstance::wait(const Ticket& ticket, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  answered_.wait_for(lock, timeout, [&] { return ticket->answer.has_value() || closed_; });
  if (!ticket->answer) {
    if (!closed_) return std::nullopt;
    pending_.erase(ticket->extra);
    throw TelegramError(ErrorKind::kClosed, "Telegram client closed during " + ticket->method, 500);
  }
  Json answer = *ticket->answer;
  lock.unlock();
  if (answer.value("@type", "") == "error") throw error_from_td(answer);
  return answer;
}

void TdInstance::forget(const Ticket& ticket) {
  std::lock_guard lock(mutex_);
  pending_.erase(ticket->extra);
}

Json TdInstance::request(Json query, std::chrono::milliseconds timeout) {
  Ticket ticket = start(std::move(query));
  std::optional<Json> answer;
  try {
    answer = wait(ticket, timeout);
  } catch (...) {
    forget(ticket);
    throw;
  }
  if (!answer) {
    forget(ticket);
    throw TelegramError(ErrorKind::kTimeout, "Telegram request timed out: " + ticket->method);
  }
  return std::move(*answer);
}

void TdInstance::deliver(Json object) {
  auto extra = object.find("@extra");
  if (extra != object.end()) {
    std::string key = extra->is_string() ? extra->get<std::string>() : extra->dump();
    std::lock_guard lock(mutex_);
    auto it = pending_.find(key);
    if (it == pending_.end()) {
      if (!key.starts_with("zf-drop-")) ++g_discarded;
      return;
    }
    it->second->answer = std::move(object);
    pending_.erase(it);
    answered_.notify_all();
    return;
  }
  if (object.value("@type", "") == "updateAuthorizationState" &&
      object["authorization_state"].value("@type", "") == "authorizationStateClosed") {
    sink_(object);
    std::lock_guard lock(mutex_);
    closed_ = true;
    answered_.notify_all();
    return;
  }
  sink_(object);
}

}  // namespace zf::telegram
