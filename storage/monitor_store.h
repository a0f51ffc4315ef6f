// The monitor's store: the reads and writes that every message of every chat
// costs (the chosen chats, the settings the rules revision and the quiet
// hours read, the chat's checkpoint) and an alert's muted-sender check and
// delivery records. They run on
// one connection per thread kept open, so a message of a chat not chosen
// costs microseconds instead of a connection's opening. Each statement still
// reads what other processes committed last. Any thread.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "storage/types.h"

namespace zf::storage::monitor_store {

std::set<std::int64_t> chosen_chats();
// As storage::get_setting.
std::string setting(std::string_view key, std::string_view default_value = "");
// Whether messages of this sender raise no alert (storage/rules_store.h).
bool sender_muted(std::int64_t sender_id);
// Commits without waiting for the disk: a checkpoint lost to a power cut
// only makes the next catch-up read a little further back.
void write_checkpoint(std::int64_t chat_id, const std::string& when);
// As storage::update_delivery, also without waiting for the disk: the
// record is what keeps a restart from sending a delivered channel again, and
// the shorter the time from a channel's delivery to its record, the fewer
// deliveries a kill in between repeats. One lost to a power cut only means
// a channel is sent again.
void record_delivery(std::int64_t chat_id, std::int64_t message_id, std::string_view status,
                     const DeliveryDetails& details);

}  // namespace zf::storage::monitor_store
