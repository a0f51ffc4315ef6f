#include "monitor/pipeline_rules.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

#include "alerts/telegram_bot_api.h"
#include "monitor/monitor_config.h"
#include "storage/settings_keys.h"
#include "storage/storage.h"
#include "platform/platform.h"
#include "telegram/telegram_errors.h"

namespace zf::monitor {

namespace {

constexpr double kCatchUpWindow = 12 * 3600.0;

bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

std::string account_handle(const std::optional<std::string>& username, const std::optional<std::string>& phone) {
  if (username && !username->empty()) return "@" + *username;
  std::string digits_only;
  if (phone)
    for (char c : *phone)
      if (c >= '0' && c <= '9') digits_only += c;
  if (digits_only.size() > 4)
    digits_only = std::string(digits_only.size() - 4, '*') + digits_only.substr(digits_only.size() - 4);
  return "+" + digits_only;
}

std::string sender_name(const telegram::MessageSender& sender) {
  std::string name;
  for (const auto& part : {sender.first_name, sender.last_name}) {
    if (!part || part->empty()) continue;
    if (!name.empty()) name += " ";
    name += *part;
  }
  // The title counts only when both name parts are missing or empty.
  if (name.empty() && sender.title) name = *sender.title;
  return name.empty() ? "Desconhecido" : name;
}

std::string chat_name(const telegram::MessageChat& chat, std::int64_t chat_id) {
  if (chat.title && !chat.title->empty()) return *chat.title;
  return std::to_string(chat_id);
}

// A message dated ahead of the local clock gives 0, and fractions are dropped: 12.9 seconds become
// 12.
std::int64_t delay_seconds(std::int64_t message_date, double now) {
  double delay = now - static_cast<double>(message_date);
  if (delay <= 0) return 0;
  return static_cast<std::int64_t>(std::trunc(delay));
}

std::string iso_utc(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d+00:00", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buffer;
}

std::string iso_utc(double seconds) {
  double whole = std::floor(seconds);
  auto micros = static_cast<long>(std::llround((seconds - whole) * 1e6));
  if (micros >= 1000000) {
    whole += 1;
    micros = 0;
  }
  std::string text = iso_utc(static_cast<std::int64_t>(whole));
  if (micros == 0) return text;
  char fraction[32];
  std::snprintf(fraction, sizeof fraction, ".%06ld", micros);
  return text.insert(19, fraction);
}

std::optional<double> parse_iso_time(std::string_view raw) {
  std::string owned = trim_blanks(raw);
  std::string_view text = owned;
  int year, month, day, hour = 0, minute = 0, second = 0;
  if (!digits(text, 0, 4, year) || text.size() < 10 || text[4] != '-' || !digits(text, 5, 2, month) ||
      text[7] != '-' || !digits(text, 8, 2, day))
    return std::nullopt;
  std::size_t at = 10;
  double fraction = 0;
  int offset = 0;
  if (at < text.size()) {
    if (text[at] != 'T' && text[at] != ' ') return std::nullopt;
    if (!digits(text, at + 1, 2, hour) || text.size() < at + 6 || text[at + 3] != ':' ||
        !digits(text, at + 4, 2, minute))
      return std::nullopt;
    at += 6;
    if (at < text.size() && text[at] == ':') {
      if (!digits(text, at + 1, 2, second)) return std::nullopt;
      at += 3;
      if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
        std::size_t start = ++at;
        double scale = 0.1;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
          fraction += (text[at] - '0') * scale;
          scale /= 10;
          ++at;
        }
        if (at == start) return std::nullopt;
      }
    }
    if (at < text.size()) {
      if (text[at] == 'Z' || text[at] == 'z') {
        ++at;
      } else if (text[at] == '+' || text[at] == '-') {
        int sign = text[at] == '-' ? -1 : 1, oh, om = 0;
        if (!digits(text, at + 1, 2, oh)) return std::nullopt;
        at += 3;
        if (at < text.size() && text[at] == ':') ++at;
        if (at < text.size()) {
          if (!digits(text, at, 2, om)) return std::nullopt;
          at += 2;
        }
        if (oh > 23 || om > 59) return std::nullopt;
        offset = sign * (oh * 3600 + om * 60);
      } else {
        return std::nullopt;
      }
    }
    if (at != text.size()) return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  std::time_t t = timegm(&tm);
  std::tm back{};
  gmtime_r(&t, &back);
  if (back.tm_mday != day) return std::nullopt;  // 31 February and the like
  return static_cast<double>(t) - offset + fraction;
}

double catch_up_checkpoint(const std::string& setting, const std::optional<std::string>& latest_alert_date,
                           double scan_start) {
  std::optional<std::string> raw;
  if (!setting.empty()) raw = setting;
  else if (latest_alert_date && !latest_alert_date->empty()) raw = latest_alert_date;
  if (raw)
    if (auto parsed = parse_iso_time(*raw)) return *parsed;
  return scan_start - kCatchUpWindow;
}

std::vector<telegram::Message> catch_up_messages(const std::vector<telegram::Message>& newest_first,
                                                 double checkpoint) {
  std::vector<telegram::Message> collected;
  for (const auto& message : newest_first) {
    // Stopping here relies on the newest-first order. A message dated exactly at the checkpoint is
    // kept, as others may share its second: dates 50, 40, 30 with checkpoint 40 return 40, 50.
    if (static_cast<double>(message.date) < checkpoint) break;
    collected.push_back(message);
  }
  return {collected.rbegin(), collected.rend()};
}

double catch_up_resume_point(const std::vector<telegram::Message>& newest_first, double checkpoint) {
  if (newest_first.empty()) return checkpoint;
  // The larger value is taken so that the checkpoint cannot move back.
  return std::max(checkpoint, static_cast<double>(newest_first.front().date));
}

BotTarget bot_target() {
  BotTarget target;
  target.token = storage::get_setting(settings::kBotToken);
  if (target.token.empty()) target.token = trim_blanks(platform::get_env("ZELOR_BOT_TOKEN").value_or(""));
  target.chat_id = storage::get_setting(settings::kBotChatId);
  if (target.chat_id.empty() && !target.token.empty()) target.chat_id = storage::get_setting(settings::kTelegramUserId);
  return target;
}

std::string error_type_name(const std::exception& error) {
  if (auto* telegram_error = dynamic_cast<const telegram::TelegramError*>(&error))
    return std::string(telegram_error->type_name());
  if (dynamic_cast<const bot_api::BotAPIError*>(&error)) return "BotAPIError";
  if (dynamic_cast<const bot_api::HttpStatusError*>(&error)) return "HTTPError";
  if (dynamic_cast<const bot_api::ConnectionError*>(&error)) return "ConnectionError";
  if (dynamic_cast<const bot_api::TimeoutError*>(&error)) return "TimeoutError";
  if (dynamic_cast<const bot_api::OtherNetworkError*>(&error)) return "NetworkError";
  if (dynamic_cast<const bot_api::NetworkFailure*>(&error)) return "NetworkError";
  if (dynamic_cast<const bot_api::JsonDecodeError*>(&error)) return "JSONDecodeError";
  if (dynamic_cast<const bot_api::InvalidAnswerError*>(&error)) return "InvalidAnswerError";
  if (dynamic_cast<const std::invalid_argument*>(&error)) return "ValueError";
  if (dynamic_cast<const std::system_error*>(&error)) return "OSError";
  return "RuntimeError";
}

DeliveryDetails parse_delivery_details(std::string_view json) {
  DeliveryDetails details;
  auto parsed = nlohmann::ordered_json::parse(json.begin(), json.end(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return details;
  for (auto it = parsed.begin(); it != parsed.end(); ++it)
    details.emplace_back(it.key(), it.value().is_string() ? it.value().get<std::string>() : it.value().dump());
  return details;
}

bool bot_failed(const DeliveryDetails& details) {
  for (const auto& [channel, result] : details)
    if (channel == "bot") return result.rfind("failed", 0) == 0;
  return false;
}

bool channel_delivered(const DeliveryDetails& details, std::string_view channel) {
  for (const auto& [name, result] : details)
    if (name == channel) return result == "delivered";
  return false;
}

// Replaces the channel's result or inserts it at its rank: "desktop" goes between "bot" and
// "saved_messages". An unknown name ranks last. The search stops at the first higher rank, so the
// list must already be in order, or an existing entry could be missed and doubled.
void set_channel_result(DeliveryDetails& details, std::string_view channel, std::string result) {
  static constexpr std::string_view kOrder[] = {"bot", "desktop", "saved_messages"};
  auto rank = [](std::string_view name) {
    return static_cast<std::size_t>(std::find(std::begin(kOrder), std::end(kOrder), name) - std::begin(kOrder));
  };
  auto at = details.begin();
  for (; at != details.end(); ++at) {
    if (at->first == channel) {
      at->second = std::move(result);
      return;
    }
    if (rank(at->first) > rank(channel)) break;
  }
  details.emplace(at, std::string(channel), std::move(result));
}

DeliveryDetails stored_delivery_details(std::int64_t chat_id, std::int64_t message_id) {
  auto conn = storage::connect();
  auto stmt = conn.prepare("SELECT delivery_details FROM occurrences WHERE chat_id=? AND message_id=?");
  stmt.bind(1, static_cast<int64_t>(chat_id));
  stmt.bind(2, static_cast<int64_t>(message_id));
  if (!stmt.executeStep() || stmt.getColumn(0).isNull()) return {};
  return parse_delivery_details(stmt.getColumn(0).getString());
}

std::optional<StoredDelivery> stored_delivery(std::int64_t chat_id, std::int64_t message_id) {
  auto conn = storage::connect();
  auto stmt = conn.prepare("SELECT delivery_status,delivery_details FROM occurrences WHERE chat_id=? AND message_id=?");
  stmt.bind(1, static_cast<int64_t>(chat_id));
  stmt.bind(2, static_cast<int64_t>(message_id));
  if (!stmt.executeStep()) return std::nullopt;
  return StoredDelivery{stmt.getColumn(0).getString(),
                        parse_delivery_details(stmt.getColumn(1).isNull() ? "" : stmt.getColumn(1).getString())};
}

namespace {

constexpr char kDeliveryRecordColumns[] =
    "SELECT o.chat_id,o.message_id,o.chat_name,o.author,o.message,o.keyword,o.message_link,o.delivery_details,"
    "c.username FROM occurrences o LEFT JOIN chats c ON c.chat_id=o.chat_id ";

FailedBotDelivery read_delivery_record(SQLite::Statement& stmt) {
  FailedBotDelivery record;
  record.chat_id = stmt.getColumn(0).getInt64();
  record.message_id = stmt.getColumn(1).getInt64();
  record.chat_name = stmt.getColumn(2).getString();
  record.author = stmt.getColumn(3).getString();
  record.message = stmt.getColumn(4).getString();
  record.keyword = stmt.getColumn(5).getString();
  if (!stmt.getColumn(6).isNull()) record.message_link = stmt.getColumn(6).getString();
  record.delivery_details =
      parse_delivery_details(stmt.getColumn(7).isNull() ? std::string() : stmt.getColumn(7).getString());
  if (!stmt.getColumn(8).isNull() && !stmt.getColumn(8).getString().empty())
    record.username = stmt.getColumn(8).getString();
  return record;
}

}  // namespace

std::vector<FailedBotDelivery> failed_bot_deliveries(int limit) {
  std::vector<FailedBotDelivery> records;
  auto conn = storage::connect();
  auto stmt = conn.prepare(std::string(kDeliveryRecordColumns) +
                           "WHERE o.delivery_status IN ('partial','failed') ORDER BY o.message_date ASC,o.id ASC LIMIT ?");
  stmt.bind(1, limit);
  while (stmt.executeStep()) {
    FailedBotDelivery record = read_delivery_record(stmt);
    if (bot_failed(record.delivery_details)) records.push_back(std::move(record));
  }
  return records;
}

std::vector<FailedBotDelivery> pending_deliveries(int limit) {
  std::vector<FailedBotDelivery> records;
  auto conn = storage::connect();
  auto stmt = conn.prepare(std::string(kDeliveryRecordColumns) +
                           "WHERE o.delivery_status='pending' AND (o.delivery_updated_at IS NOT NULL OR "
                           "o.detected_at>=datetime('now','-1 day')) ORDER BY o.id ASC LIMIT ?");
  stmt.bind(1, limit);
  while (stmt.executeStep()) records.push_back(read_delivery_record(stmt));
  return records;
}

}  // namespace zf::monitor
