// Test-side helpers for the fake libtdjson: writing its world, dropping
// control commands and reading what it was sent.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace zf::testing::fake_td {

using Json = nlohmann::json;

// ZELOR_FAKE_TDJSON is not defined in this header, so the build has to supply it as something that
// converts to a string.
inline std::string library_path() { return ZELOR_FAKE_TDJSON; }

// Replaces the whole file on each call. The temporary stream closes at the end of its statement,
// so the JSON is fully written on return.
inline void write_world(const std::filesystem::path& session_dir, const Json& world) {
  std::filesystem::create_directories(session_dir);
  std::ofstream(session_dir / "fake_world.json", std::ios::trunc) << world.dump(2);
}

// Throws a parse error if the file is missing or does not hold valid JSON.
inline Json read_world(const std::filesystem::path& session_dir) {
  std::ifstream in(session_dir / "fake_world.json");
  return Json::parse(in);
}

// Picked up by the running fake within about 10 ms.
inline void command(const std::filesystem::path& session_dir, const Json& command) {
  // One counter serves every session directory in the process, so names do not repeat within a
  // run. Zero padding makes name order match issue order: 00000009 sorts before 00000010.
  static int counter = 0;
  auto dir = session_dir / "fake_control";
  std::filesystem::create_directories(dir);
  char name[32];
  std::snprintf(name, sizeof name, "%08d", counter++);
  auto tmp = dir / (std::string(name) + ".tmp");
  // Written under a .tmp name and closed before the rename, so a reader that looks for .json names
  // cannot pick up half a command.
  std::ofstream(tmp) << command.dump();
  std::filesystem::rename(tmp, dir / (std::string(name) + ".json"));
}

// The requests logged through ZELOR_FAKE_TDJSON_LOG, one JSON object each.
inline std::vector<Json> read_log(const std::filesystem::path& log) {
  std::vector<Json> lines;
  std::ifstream in(log);
  // A log that does not exist yet gives an empty result, while a line that is not complete JSON
  // throws.
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(Json::parse(line));
  return lines;
}

// The "call" test comes first, so "request" is looked up only on td_send lines, which must have
// it.
inline int count_sent(const std::vector<Json>& log, const std::string& method) {
  int n = 0;
  for (const auto& line : log)
    if (line.value("call", "") == "td_send" && line["request"].value("@type", "") == method) ++n;
  return n;
}

// Polls `done` every 10 ms for up to `timeout`.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check catches a condition met during the final sleep, and means a zero timeout still
  // calls `done` once.
  return done();
}

// An account with groups, channels, people and a bot, logged in.
inline Json sample_world() {
  // Parsed afresh on each call, so a test can alter its copy before write_world. Chats 501 and 503
  // reuse the ids of Bruno and AlertaBot, so change them together.
  return Json::parse(R"({
    "auth": "ready",
    "me": {"id": 700100200, "first_name": "Ana", "last_name": "Lima", "username": "analima", "phone": "5511987654321"},
    "users": [
      {"id": 501, "first_name": "Bruno", "last_name": "Souza"},
      {"id": 502, "first_name": "Carla", "last_name": ""},
      {"id": 503, "first_name": "AlertaBot", "username": "alerta_bot", "bot": true}
    ],
    "chats": [
      {"id": -1001000000001, "type": "supergroup", "title": "Promoções Brasil", "username": "promobr",
       "messages": [{"id": 1, "date": 1700000000, "text": "bom dia", "sender_user_id": 501},
                    {"id": 2, "date": 1700000100, "text": "BUG no app", "sender_user_id": 502}]},
      {"id": -1001000000002, "type": "channel", "title": "Canal de Ofertas", "username": "ofertas"},
      {"id": -4001, "type": "basic", "title": "Família"},
      {"id": 501, "type": "private"},
      {"id": 503, "type": "bot"},
      {"id": -1001000000003, "type": "supergroup", "title": "Arquivado e principal", "lists": ["main", "archive"]},
      {"id": -1001000000004, "type": "channel", "title": "Canal Arquivado", "lists": ["archive"]}
    ]
  })");
}

}  // namespace zf::testing::fake_td
