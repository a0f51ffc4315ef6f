// One message, one pass: a chosen chat, the first keyword (no exclusion word,
// the sender not muted), then the alert
// stored before anything is sent, so a crash after the store finds it again
// (pending) and a repeated message finds it done. The channels are tried in
// order and each result is recorded as soon as it is known; a channel that
// delivered is never tried again for that alert. The hot reads (chosen
// chats, keywords, checkpoints) use the store's kept per-thread connection,
// the rest open their own.
#include "monitor/pipeline.h"

#include <algorithm>

#include "alerts/alert_rules.h"
#include "alerts/alert_texts.h"
#include "alerts/bot_flood_gate.h"
#include "alerts/native_notifications.h"
#include "alerts/telegram_bot_api.h"
#include "monitor/alert.h"
#include "monitor/message_rules.h"
#include "platform/time_text.h"
#include "platform/unicode_text.h"
#include "storage/alert_store.h"
#include "storage/hot_settings.h"
#include "storage/monitor_store.h"
#include "storage/rules_store.h"
#include "storage/settings_store.h"
#include "storage/storage.h"

namespace zf::monitor {

namespace {

// Stored after a delivery whose status is anything but "delivered", so one failed channel is
// enough to set it even when the others went through.
constexpr char kNotificationError[] = "Falha no envio de alerta";
// Pending alerts finished in one pass, at most.
constexpr int kPendingBatch = 200;

// A checkpoint that cannot be written only lags: the next catch-up reads a
// little further back, and what was stored already is not sent again.
void write_checkpoint(std::int64_t chat_id, double when) {
  try {
    storage::monitor_store::write_checkpoint(chat_id, platform::iso_utc(when));
  } catch (const std::exception&) {
  }
}

}  // namespace

// Items are applied left to right, so a repeated name keeps its last valid value, and names must
// match exactly, spaces included. For example "retry=500;held=abc;saved_part=0" sets a retry
// period of 500 ms and leaves the rest at their defaults: "abc" is not a number and 0 is not
// positive.
Timing timing_from_env(platform::Env& env) {
  Timing timing;
  std::string items = env.get_env("ZELOR_MONITOR_TIMING").value_or("");
  std::size_t start = 0;
  while (start < items.size()) {
    std::size_t end = items.find(';', start);
    if (end == std::string::npos) end = items.size();
    std::string item = items.substr(start, end - start);
    // For the last item this lands past the end of the string, which ends the loop.
    start = end + 1;
    auto eq = item.find('=');
    if (eq == std::string::npos) continue;
    std::string name = item.substr(0, eq);
    long long ms = 0;
    try {
      ms = std::stoll(item.substr(eq + 1));
    } catch (...) {
      // No digits or a value out of range drops this item alone; the ones after it still count.
      continue;
    }
    if (ms <= 0) continue;
    std::chrono::milliseconds value(ms);
    if (name == "retry") timing.retry_period = value;
    else if (name == "heartbeat") timing.heartbeat_period = value;
    else if (name == "heartbeat_timeout") timing.heartbeat_timeout = value;
    else if (name == "saved_part") timing.saved_part_timeout = value;
    else if (name == "held") timing.held_retry = value;
  }
  return timing;
}

Channels default_channels(platform::Env& env) {
  Channels channels;
  channels.send_bot = [&env](const std::string& token, const std::string& chat_id, const std::string& text,
                             bool silent) { alerts::send_bot_alert(token, chat_id, text, {.env = &env}, silent); };
  channels.desktop = [&env](const std::string& title, const std::string& body) {
    return alerts::desktop_notification(env, title, body);
  };
  return channels;
}

std::vector<storage::DeliveryRecord> failed_bot_deliveries(int limit) {
  std::vector<storage::DeliveryRecord> records = storage::unfinished_deliveries(limit);
  std::erase_if(records, [](const storage::DeliveryRecord& record) {
    return !AlertDelivery(record.delivery_details).bot_failed();
  });
  return records;
}

Pipeline::Pipeline(TelegramPort& telegram, Config config, Channels channels, Timing timing, platform::Env& env,
                   std::ostream& out)
    : telegram_(telegram),
      config_(std::move(config)),
      channels_(std::move(channels)),
      timing_(timing),
      env_(env),
      out_(out),
      checkpoints_(write_checkpoint) {}

// Takes out_mutex_, which is not recursive, so it must not be called by code that holds that
// mutex, such as the desktop branch of send_on.
void Pipeline::print(const std::string& line) {
  std::lock_guard lock(out_mutex_);
  out_ << line << std::endl;
}

// The key is inserted under the same lock that saw it absent, so of two waiters woken together
// only one gets the turn. A thread that already holds the turn for a message would wait here
// forever if it asked for it again.
Pipeline::MessageTurn::MessageTurn(Pipeline& pipeline, std::int64_t chat_id, std::int64_t message_id)
    : pipeline_(pipeline), key_(chat_id, message_id) {
  std::unique_lock lock(pipeline_.turns_mutex_);
  pipeline_.turn_released_.wait(lock, [&] { return !pipeline_.turns_.count(key_); });
  pipeline_.turns_.insert(key_);
}

Pipeline::MessageTurn::MessageTurn(Pipeline& pipeline, std::int64_t chat_id, std::int64_t message_id,
                                   std::try_to_lock_t)
    : pipeline_(pipeline), key_(chat_id, message_id) {
  std::lock_guard lock(pipeline_.turns_mutex_);
  // The insert reports false when another turn holds the key, and owns_ then keeps the destructor
  // from releasing it.
  owns_ = pipeline_.turns_.insert(key_).second;
}

Pipeline::MessageTurn::~MessageTurn() {
  // Without ownership the key belongs to another turn, and erasing it would let a second handler
  // in while the first still works.
  if (!owns_) return;
  {
    std::lock_guard lock(pipeline_.turns_mutex_);
    pipeline_.turns_.erase(key_);
  }
  // Waiters for different messages share this one condition, so all are woken: waking a single one
  // could pick a thread whose own message is still taken.
  pipeline_.turn_released_.notify_all();
}

void Pipeline::process_message(const telegram::Message& message) {
  auto server_id = message.server_id();
  if (!server_id || message.is_pending) return;
  if (!storage::monitor_store::chosen_chats().count(message.chat_id)) return;
  MessageTurn turn(*this, message.chat_id, *server_id);
  handle(message, *server_id);
}

std::shared_ptr<const alerts::KeywordMatcher> Pipeline::matcher() {
  std::string revision = storage::rules_revision_hot();
  std::lock_guard lock(matcher_mutex_);
  if (matcher_ && matcher_revision_ == revision) return matcher_;
  // Read after the revision: a change in between only costs one more build.
  const storage::MatchSettings settings = storage::match_settings();
  std::vector<std::string> refused;
  auto built =
      alerts::KeywordMatcher::build(match_rules(settings.keywords.value_or(config_.keyword), settings, refused));
  // Stored before the dashboard refused such entries, or restored: the rest
  // of the rules still apply.
  for (const std::string& notice : refused) print("Regra ignorada: " + notice);
  matcher_revision_ = std::move(revision);
  matcher_ = built;
  return built;
}

bool Pipeline::quiet_now() const {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(env_.wall_now());
  const std::tm local = platform::local_parts(seconds);
  return quiet_at(storage::quiet_hours_hot(), local.tm_hour * 60 + local.tm_min);
}

void Pipeline::handle(const telegram::Message& message, std::int64_t message_id) {
  auto match = matcher()->find(message.text.value_or(""), message.chat_id);
  // A muted sender is looked up only for a message that would alert.
  if (!match || (message.sender_id != 0 && storage::monitor_store::sender_muted(message.sender_id))) {
    checkpoints_.advance(message.chat_id, static_cast<double>(message.date));
    return;
  }
  const Alert alert =
      compose_alert(message, message_id, telegram_.chat(message), telegram_.sender(message), match->keyword,
                    match->matched_text);
  const storage::NewOccurrence row = occurrence_row(alert, message, now());
  const std::int64_t delay = *row.delay_seconds;

  AlertDelivery earlier;
  if (storage::save_occurrence(row)) {
    // Its delivery time says the delivery began here: a pending row is then
    // finished however old it is (storage::pending_deliveries).
    storage::monitor_store::record_delivery(alert.chat_id, message_id, delivery_words::kPending, earlier.details());
  } else {
    // Stored before: only what did not deliver then is sent now.
    auto stored = storage::stored_delivery(alert.chat_id, message_id);
    if (!stored || stored->status == delivery_words::kDelivered) {
      checkpoints_.advance(message.chat_id, static_cast<double>(message.date));
      return;
    }
    earlier = AlertDelivery(std::move(stored->details));
  }

  const AlertDelivery delivery = deliver(alert, std::move(earlier), DeliveryPass::kMessage);
  checkpoints_.advance(message.chat_id, static_cast<double>(message.date));
  print("🚨 Alerta " + std::string(delivery.state()) + " em " + std::to_string(delay) + "s — " + alert.author +
        ": " + std::string(platform::first_code_points(alert.message, 100)));
}

std::string Pipeline::send_on(std::string_view channel, const alerts::BotTarget& bot, const Alert& alert,
                              bool quiet, DeliveryPass pass) {
  const std::string delivered(delivery_words::kDelivered);
  const std::string failed(delivery_words::kFailed);
  if (channel == delivery_words::kBot) {
    try {
      channels_.send_bot(bot.token, bot.chat_id, alert.text, quiet);
      return delivered;
    } catch (const std::exception& error) {
      print(std::string(pass == DeliveryPass::kRetry ? "Nova tentativa do Bot ainda sem conexão: "
                                                     : "Não foi possível enviar o alerta pelo bot: ") +
            error.what());
      return failed + ": " + error_type_name(error);
    }
  }
  if (channel == delivery_words::kDesktop) {
    if (quiet) return std::string(alerts::kHeldByQuietHours);
    // Printed where desktops have no queue: keep it whole among other lines.
    std::lock_guard lock(out_mutex_);
    return channels_.desktop(alert.desktop_title, alert.desktop_body) ? delivered : failed;
  }
  try {
    for (const auto& part : alerts::split_telegram_message(alert.text, 4000))
      telegram_.send_to_saved_messages(part, timing_.saved_part_timeout);
    return delivered;
  } catch (const std::exception& error) {
    print(std::string("Não foi possível enviar para Mensagens Salvas: ") + error.what());
    return failed + ": " + error_type_name(error);
  }
}

AlertDelivery Pipeline::deliver(const Alert& alert, AlertDelivery delivery, DeliveryPass pass) {
  const alerts::BotTarget bot = alerts::current_bot_target(env_);
  std::vector<std::string_view> owed = delivery.owed(config_.notification_mode, bot.usable());
  if (pass == DeliveryPass::kRetry)
    std::erase_if(owed, [](std::string_view channel) { return channel != delivery_words::kBot; });

  const bool quiet = !owed.empty() && quiet_now();
  for (std::size_t i = 0; i < owed.size(); ++i) {
    delivery.set(owed[i], send_on(owed[i], bot, alert, quiet, pass));
    // The retry tries again later; its row keeps the first failure.
    if (pass == DeliveryPass::kRetry && !delivery.settled(owed[i])) return delivery;
    // Each channel recorded as it ends: a restart sends only what is left.
    if (i + 1 < owed.size())
      storage::monitor_store::record_delivery(alert.chat_id, alert.message_id, delivery_words::kPending,
                                              delivery.details());
  }
  const std::string_view state = delivery.state();
  storage::monitor_store::record_delivery(alert.chat_id, alert.message_id, state, delivery.details());
  // The retry leaves the notice to the message and pending passes.
  if (pass != DeliveryPass::kRetry)
    storage::set_notification_error(state == delivery_words::kDelivered ? "" : kNotificationError);
  return delivery;
}

bool Pipeline::finish_pending(const storage::DeliveryRecord& record) {
  MessageTurn turn(*this, record.chat_id, record.message_id, std::try_to_lock);
  if (!turn.owns()) return false;
  auto stored = storage::stored_delivery(record.chat_id, record.message_id);
  if (!stored || stored->status != delivery_words::kPending) return false;
  const AlertDelivery delivery =
      deliver(stored_alert(record), AlertDelivery(std::move(stored->details)), DeliveryPass::kPending);
  print("✅ Alerta pendente concluído (" + std::string(delivery.state()) + "): mensagem " +
        std::to_string(record.message_id));
  return true;
}

int retry_failed_bot_pass(Pipeline& pipeline) {
  const alerts::BotTarget bot = alerts::current_bot_target(pipeline.env());
  if (!bot.usable()) return 0;
  // Telegram asked for a pause: a pass now would only fail at the gate.
  if (alerts::wait_left(bot.token, pipeline.now()) > 0) return 0;
  int delivered = 0;
  for (const auto& record : failed_bot_deliveries()) {
    const Alert alert = stored_alert(record);
    Pipeline::MessageTurn turn(pipeline, record.chat_id, record.message_id);
    // The pipeline may have handled the message again since the read.
    auto stored = storage::stored_delivery(record.chat_id, record.message_id);
    AlertDelivery delivery(stored ? std::move(stored->details) : DeliveryDetails{});
    if (!delivery.bot_failed()) continue;
    if (pipeline.deliver(alert, std::move(delivery), DeliveryPass::kRetry).bot_failed()) break;
    pipeline.print("✅ Alerta pendente reenviado ao Bot: mensagem " + std::to_string(record.message_id));
    ++delivered;
  }
  return delivered;
}

// Alerts that are being handled elsewhere are passed over without waiting and are not counted.
int finish_pending_pass(Pipeline& pipeline) {
  int finished = 0;
  for (const auto& record : storage::pending_deliveries(kPendingBatch))
    if (pipeline.finish_pending(record)) ++finished;
  return finished;
}

}  // namespace zf::monitor
