#include "monitor/catch_up.h"

#include <algorithm>

#include "monitor/message_rules.h"
#include "platform/time_text.h"
#include "storage/alert_store.h"
#include "storage/chats_store_monitor.h"
#include "storage/settings_store.h"
#include "storage/storage.h"

namespace zf::monitor {

namespace {

constexpr std::size_t kCatchUpLimit = 2000;
constexpr double kCatchUpWindow = 12 * 3600.0;

}  // namespace

double catch_up_checkpoint(const std::string& setting, const std::optional<std::string>& latest_alert_date,
                           double scan_start) {
  std::optional<std::string> raw;
  if (!setting.empty()) raw = setting;
  else if (latest_alert_date && !latest_alert_date->empty()) raw = latest_alert_date;
  if (raw)
    if (auto parsed = platform::parse_iso_time(*raw)) return *parsed;
  return scan_start - kCatchUpWindow;
}

std::vector<telegram::Message> catch_up_messages(const std::vector<telegram::Message>& newest_first,
                                                 double checkpoint) {
  std::vector<telegram::Message> collected;
  for (const auto& message : newest_first) {
    if (static_cast<double>(message.date) < checkpoint) break;
    collected.push_back(message);
  }
  return {collected.rbegin(), collected.rend()};
}

double catch_up_resume_point(const std::vector<telegram::Message>& newest_first, double checkpoint) {
  if (newest_first.empty()) return checkpoint;
  return std::max(checkpoint, static_cast<double>(newest_first.front().date));
}

std::vector<CatchUpChat> plan_catch_up(CheckpointBounds& bounds, double scan_start) {
  std::vector<CatchUpChat> plan;
  for (std::int64_t chat_id : storage::selected_chat_ids()) {
    double checkpoint =
        catch_up_checkpoint(storage::chat_checkpoint(chat_id), storage::latest_message_date(chat_id), scan_start);
    plan.push_back({chat_id, checkpoint, bounds.hold(chat_id, checkpoint)});
  }
  return plan;
}

void HistoryReads::connection(bool ready) {
  {
    std::lock_guard lock(mutex_);
    if (ready == ready_) return;
    ready_ = ready;
    // A plan still waiting holds older checkpoints than a new one would.
    if (ready || planned_) {
      changed_.notify_all();
      return;
    }
  }
  // Only this thread plans, so none can appear meanwhile.
  auto plan = plan_catch_up(pipeline_.checkpoints(), pipeline_.now());
  std::lock_guard lock(mutex_);
  planned_ = std::move(plan);
}

std::optional<std::vector<CatchUpChat>> HistoryReads::next() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return stopped_ || (ready_ && planned_); });
  if (stopped_) return std::nullopt;
  auto plan = std::move(planned_);
  planned_.reset();
  return plan;
}

void HistoryReads::first_done() {
  {
    std::lock_guard lock(mutex_);
    first_done_ = true;
  }
  changed_.notify_all();
}

bool HistoryReads::wait_first() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return stopped_ || first_done_; });
  return !stopped_;
}

void HistoryReads::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
}

void catch_up(telegram::Client& client, Pipeline& pipeline, ChatDispatcher& dispatcher,
              const std::vector<CatchUpChat>& plan, const platform::StopFlag& stop) {
  CheckpointBounds& bounds = pipeline.checkpoints();
  for (const auto& chat : plan) {
    if (stop.is_set()) return;
    const auto history = client.chat_history(chat.chat_id, kCatchUpLimit);
    std::vector<InFlight> collected;
    for (const auto& message : catch_up_messages(history, chat.checkpoint))
      collected.push_back({message, bounds.hold(chat.chat_id, static_cast<double>(message.date))});
    bounds.release(chat.guard);
    for (auto& item : collected) {
      if (stop.is_set()) return;
      dispatcher.handle_now(std::move(item));
    }
    bounds.advance(chat.chat_id, catch_up_resume_point(history, chat.checkpoint));
  }
}

}  // namespace zf::monitor
