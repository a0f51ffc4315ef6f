// The store reads and writes that every message of every chat costs: the
// chosen chats, the keyword setting and the chat's checkpoint. They run on
// one connection per thread kept open, so a message of a chat not chosen
// costs microseconds instead of a connection's opening. Each statement still
// reads what other processes committed last. Any thread.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace zf::monitor::hot_store {

std::set<std::int64_t> chosen_chats();
// As storage::get_setting.
std::string setting(std::string_view key, std::string_view default_value = "");
// Commits without waiting for the disk: a checkpoint lost to a power cut
// only makes the next catch-up read a little further back.
void write_checkpoint(std::int64_t chat_id, const std::string& when);

}  // namespace zf::monitor::hot_store
