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
#include "alerts/text_rules.h"
#include "monitor/pipeline_rules.h"
#include "platform/time_text.h"
#include "platform/unicode_text.h"
#include "storage/alert_store.h"
#include "storage/hot_settings.h"
#include "storage/hot_store.h"
#include "storage/rules_store.h"
#include "storage/settings_store.h"
#include "storage/storage.h"

namespace zf::monitor {

namespace {

constexpr char kNotificationError[] = "Falha no envio de alerta";
// Pending alerts finished in one pass, at most.
constexpr int kPendingBatch = 200;

// A checkpoint that cannot be written only lags: the next catch-up reads a
// little further back, and what was stored already is not sent again.
void write_checkpoint(std::int64_t chat_id, double when) {
  try {
    storage::hot_store::write_checkpoint(chat_id, platform::iso_utc(when));
  } catch (const std::exception&) {
  }
}

// What an alert's title names: a pattern by the text it matched.
std::string alert_keyword(const std::string& keyword, const std::optional<std::string>& matched) {
  return alerts::is_pattern(keyword) && matched && !matched->empty() ? *matched : keyword;
}

// The alert text of a stored alert, as first composed.
std::string stored_alert_text(const FailedBotDelivery& record) {
  auto link = record.message_link;
  if (!link || link->empty()) {
    std::optional<std::string_view> username;
    if (record.username) username = *record.username;
    link = alerts::telegram_message_link(record.chat_id, record.message_id, username);
  }
  return alerts::alert_text({alert_keyword(storage::keyword_or_default(record.keyword), record.matched_text),
                             record.chat_name, record.author, record.message, link});
}

}  // namespace

Timing timing_from_env(platform::Env& env) {
  Timing timing;
  std::string items = env.get_env("ZELOR_MONITOR_TIMING").value_or("");
  std::size_t start = 0;
  while (start < items.size()) {
    std::size_t end = items.find(';', start);
    if (end == std::string::npos) end = items.size();
    std::string item = items.substr(start, end - start);
    start = end + 1;
    auto eq = item.find('=');
    if (eq == std::string::npos) continue;
    std::string name = item.substr(0, eq);
    long long ms = 0;
    try {
      ms = std::stoll(item.substr(eq + 1));
    } catch (...) {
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
  channels.desktop = [](const std::string& title, const std::string& body) {
    return alerts::desktop_notification(title, body);
  };
  return channels;
}

std::vector<FailedBotDelivery> failed_bot_deliveries(int limit) {
  std::vector<FailedBotDelivery> records = storage::unfinished_deliveries(limit);
  std::erase_if(records, [](const FailedBotDelivery& record) { return !bot_failed(record.delivery_details); });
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

void Pipeline::print(const std::string& line) {
  std::lock_guard lock(out_mutex_);
  out_ << line << std::endl;
}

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
  owns_ = pipeline_.turns_.insert(key_).second;
}

Pipeline::MessageTurn::~MessageTurn() {
  if (!owns_) return;
  {
    std::lock_guard lock(pipeline_.turns_mutex_);
    pipeline_.turns_.erase(key_);
  }
  pipeline_.turn_released_.notify_all();
}

void Pipeline::process_message(const telegram::Message& message) {
  auto server_id = message.server_id();
  if (!server_id || message.is_pending) return;
  if (!storage::hot_store::chosen_chats().count(message.chat_id)) return;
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
  const std::string text = message.text.value_or("");
  auto match = matcher()->find(text, message.chat_id);
  // A muted sender is looked up only for a message that would alert.
  if (!match || (message.sender_id != 0 && storage::hot_store::sender_muted(message.sender_id))) {
    checkpoints_.advance(message.chat_id, static_cast<double>(message.date));
    return;
  }
  const std::optional<std::string> keyword = match->keyword;

  telegram::MessageChat chat = telegram_.chat(message);
  const std::string chat_title = chat_name(chat, message.chat_id);
  std::optional<std::string_view> username;
  if (chat.username) username = *chat.username;
  auto link = alerts::telegram_message_link(message.chat_id, message_id, username);
  const std::string author = sender_name(telegram_.sender(message));
  const std::string shown = alert_keyword(*keyword, match->matched_text);
  const std::string alert = alerts::alert_text({shown, chat_title, author, text, link});
  const std::int64_t delay = delay_seconds(message.date, now());

  DeliveryDetails earlier;
  std::optional<std::int64_t> sender_id;
  if (message.sender_id != 0) sender_id = message.sender_id;
  if (storage::save_occurrence({message.chat_id, message_id, chat_title, author, text, *keyword, link,
                                platform::iso_utc(message.date), delay, sender_id, match->matched_text})) {
    // Its delivery time says the delivery began here: a pending row is then
    // finished however old it is (storage::pending_deliveries).
    storage::hot_store::record_delivery(message.chat_id, message_id, "pending", earlier);
  } else {
    // Stored before: only what did not deliver then is sent now.
    auto stored = storage::stored_delivery(message.chat_id, message_id);
    if (!stored || stored->status == "delivered") {
      checkpoints_.advance(message.chat_id, static_cast<double>(message.date));
      return;
    }
    earlier = std::move(stored->details);
  }

  const std::string status = deliver({message.chat_id, message_id, shown, author, text, alert}, earlier);
  checkpoints_.advance(message.chat_id, static_cast<double>(message.date));
  print("🚨 Alerta " + status + " em " + std::to_string(delay) + "s — " + author + ": " + std::string(platform::first_code_points(text, 100)));
}

std::string Pipeline::send_on(std::string_view channel, const alerts::BotTarget& bot, const Alert& alert,
                              bool quiet) {
  if (channel == "bot") {
    try {
      channels_.send_bot(bot.token, bot.chat_id, alert.alert_text, quiet);
      return "delivered";
    } catch (const std::exception& error) {
      print(std::string("Não foi possível enviar o alerta pelo bot: ") + error.what());
      return "failed: " + error_type_name(error);
    }
  }
  if (channel == "desktop") {
    if (quiet) return std::string(alerts::kHeldByQuietHours);
    // Printed where desktops have no queue: keep it whole among other lines.
    std::lock_guard lock(out_mutex_);
    bool shown = channels_.desktop(alerts::notification_title(alert.keyword),
                                   alerts::notification_body(alert.author, alert.text));
    return shown ? "delivered" : "failed";
  }
  try {
    for (const auto& part : alerts::split_telegram_message(alert.alert_text, 4000))
      telegram_.send_to_saved_messages(part, timing_.saved_part_timeout);
    return "delivered";
  } catch (const std::exception& error) {
    print(std::string("Não foi possível enviar para Mensagens Salvas: ") + error.what());
    return "failed: " + error_type_name(error);
  }
}

std::string Pipeline::deliver(const Alert& alert, DeliveryDetails details) {
  const alerts::BotTarget bot = alerts::current_bot_target(env_);
  const std::string& mode = config_.notification_mode;
  std::vector<std::string_view> owed;
  if (bot.usable()) owed.push_back("bot");
  if (mode == "ambos" || mode == "desktop") owed.push_back("desktop");
  if (mode == "ambos" || mode == "salvos") owed.push_back("saved_messages");
  std::erase_if(owed, [&](std::string_view channel) { return channel_settled(details, channel); });

  const bool quiet = !owed.empty() && quiet_now();
  for (std::size_t i = 0; i < owed.size(); ++i) {
    set_channel_result(details, owed[i], send_on(owed[i], bot, alert, quiet));
    // Each channel recorded as it ends: a restart sends only what is left.
    if (i + 1 < owed.size()) storage::hot_store::record_delivery(alert.chat_id, alert.message_id, "pending", details);
  }
  const std::string status = alerts::delivery_state(details);
  storage::hot_store::record_delivery(alert.chat_id, alert.message_id, status, details);
  storage::set_notification_error(status == "delivered" ? "" : kNotificationError);
  return status;
}

bool Pipeline::finish_pending(const FailedBotDelivery& record) {
  MessageTurn turn(*this, record.chat_id, record.message_id, std::try_to_lock);
  if (!turn.owns()) return false;
  auto stored = storage::stored_delivery(record.chat_id, record.message_id);
  if (!stored || stored->status != "pending") return false;
  const std::string status =
      deliver({record.chat_id, record.message_id,
               alert_keyword(storage::keyword_or_default(record.keyword), record.matched_text), record.author,
               record.message, stored_alert_text(record)},
              stored->details);
  print("✅ Alerta pendente concluído (" + status + "): mensagem " + std::to_string(record.message_id));
  return true;
}

int retry_failed_bot_pass(Pipeline& pipeline) {
  const alerts::BotTarget bot = alerts::current_bot_target(pipeline.env());
  if (!bot.usable()) return 0;
  // Telegram asked for a pause: a pass now would only fail at the gate.
  if (alerts::wait_left(bot.token, pipeline.now()) > 0) return 0;
  int delivered = 0;
  for (auto& record : failed_bot_deliveries()) {
    const std::string text = stored_alert_text(record);
    Pipeline::MessageTurn turn(pipeline, record.chat_id, record.message_id);
    // The pipeline may have handled the message again since the read.
    auto stored = storage::stored_delivery(record.chat_id, record.message_id);
    record.delivery_details = stored ? std::move(stored->details) : DeliveryDetails{};
    if (!bot_failed(record.delivery_details)) continue;
    try {
      pipeline.channels().send_bot(bot.token, bot.chat_id, text, pipeline.quiet_now());
    } catch (const std::exception& error) {
      pipeline.print(std::string("Nova tentativa do Bot ainda sem conexão: ") + error.what());
      break;
    }
    for (auto& [channel, result] : record.delivery_details)
      if (channel == "bot") result = "delivered";
    storage::update_delivery(record.chat_id, record.message_id, alerts::delivery_state(record.delivery_details),
                             record.delivery_details);
    pipeline.print("✅ Alerta pendente reenviado ao Bot: mensagem " + std::to_string(record.message_id));
    ++delivered;
  }
  return delivered;
}

int finish_pending_pass(Pipeline& pipeline) {
  int finished = 0;
  for (const auto& record : storage::pending_deliveries(kPendingBatch))
    if (pipeline.finish_pending(record)) ++finished;
  return finished;
}

}  // namespace zf::monitor
