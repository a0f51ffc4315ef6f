// A test double of libtdjson. It exports TDLib's JSON entry points and
// answers as TDLib 1.8.65 does (type names, field shapes, "@extra" and
// "@client_id", int64 values as strings, null fields left out, message ids
// shifted by 20 bits, temporary ids while sending), over a small world kept in
// "fake_world.json" inside the database directory so that separate processes
// see the same account.
//
// Driving it:
//   ZELOR_FAKE_TDJSON_WORLD  seed file copied when the directory has no world
//   ZELOR_FAKE_TDJSON_LOG    every td_create_client_id/td_send/td_execute is
//                            appended there as one JSON line
//   <dir>/fake_control/*.json commands picked up while running (new_message,
//                            edit_message, revoke_session, network, faults)
// World format: see tests/fake_tdjson/README.md.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "binlog_lock.h"
#include "platform/per_thread.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// World files hold plain server message numbers, and the ids sent to clients are those numbers
// times 2^20 = 1048576, so message 3 goes out as 3145728. The low 20 bits stay free to mark ids
// that are not server ids, such as the temporary id in send_message().
constexpr std::int64_t kShift = 1 << 20;

// One scripted rule for a TDLib method, with counters that live in memory only. load_faults()
// rebuilds the list, so the counts start from zero when a directory's world is loaded or a
// "faults" command arrives.
struct Fault {
  Json rule;
  // Counts the calls that reached this rule, skipped ones included, while `applied` counts those
  // it took effect on. take_fault() compares the first with "skip" and the second with "times".
  int seen = 0;
  int applied = 0;
};

// One client made by td_create_client_id(). Its entry stays in State::instances after closing,
// which is how td_send() can still answer a late request with "Request aborted" under the right
// client id.
struct Instance {
  int id = 0;
  bool started = false;
  bool has_params = false;
  bool closed = false;
  // The database directory in UTF-8, also the key into State::worlds and State::faults. It is
  // empty until setTdlibParameters succeeds.
  std::string dir;
  // Held from a successful setTdlibParameters until close_instance(), which gives it back and puts
  // -1 here so that it is not released twice.
  std::intptr_t lock = -1;
  // Ids of the chats this client has been told about through updateNewChat. load_chats() skips
  // them, so this set is also the position reached by repeated loadChats calls.
  std::set<std::int64_t> announced;
  // Chats whose history this client has asked for at least once. The first request gets the short
  // first page, later ones the normal page size.
  std::set<std::int64_t> history_started;
  // Requests held back: forever ("hang") or until the network is back.
  std::vector<Json> parked;
  // A "network" command that brings the network up runs these through handle() again. Closing the
  // instance answers both lists with an error instead.
  std::vector<Json> parked_for_network;
  // Source of the "sending_id" values, counted separately for each client.
  std::int64_t next_temp = 1;
  // Ready (connectionStateReady sent): only then do new messages come as
  // updates, as from a TDLib that has not finished connecting or updating.
  bool connected = false;
  std::optional<Clock::time_point> connect_at;  // the end of a stretched connecting phase
};

// The whole state of the library, shared by the exported functions and the worker thread. The
// helpers below that take a State& do no locking of their own: their caller must already hold
// `mutex`.
struct State {
  std::mutex mutex;
  std::condition_variable ready_cv;
  // Serialized objects in the order clients will receive them. All clients share this one queue
  // and tell their objects apart by "@client_id".
  std::deque<std::string> ready;
  // Objects not yet due, sorted by due time so that worker() need only look at the front. It is a
  // multimap because two objects may fall due at the same instant.
  std::multimap<Clock::time_point, std::string> delayed;
  std::map<int, Instance> instances;
  // The working copy of each world. Code that changes one must call save_world() for other
  // processes to see it, since the file is read back only by load_world().
  std::map<std::string, Json> worlds;  // by directory
  std::map<std::string, std::vector<Fault>> faults;
  int next_client_id = 1;
  bool worker_started = false;
};

State& state() {
  static State* s = new State();  // never destroyed: threads may outlive exit
  return *s;
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Opens, appends and closes the file at each call, so a test can read the line as soon as the call
// returns. A client id of 0 (real ids start at 1) or a null payload leaves its field out.
void log_line(const std::string& kind, const Json& payload, int client_id = 0) {
  std::string path = fake_tdjson::environment_value("ZELOR_FAKE_TDJSON_LOG");
  if (path.empty()) return;
  Json line = {{"call", kind}};
  if (client_id) line["client_id"] = client_id;
  if (!payload.is_null()) line["request"] = payload;
  std::ofstream out(fs::path(std::u8string(path.begin(), path.end())), std::ios::app);
  out << line.dump() << "\n";
}

// ---------------------------------------------------------------- world

// Directories come as TDLib takes them, in UTF-8 on every system; a
// std::string path would be read in the ANSI code page on Windows.
fs::path utf8_dir(const std::string& dir) { return fs::path(std::u8string(dir.begin(), dir.end())); }

fs::path world_path(const std::string& dir) { return utf8_dir(dir) / "fake_world.json"; }

Json default_world() {
  return Json::parse(R"({
    "auth": "wait_phone",
    "network": true,
    "login": {"code": "12345", "password": ""},
    "me": {"id": 700100200, "first_name": "Conta", "last_name": "Teste", "phone": "5511987654321"},
    "users": [], "chats": [], "faults": []
  })");
}

// The map inserts a null entry for a directory it does not know, so load_world() must have run
// before the result is read as an object. References stay valid while other directories are added,
// as std::map does not move its elements.
Json& world(State& s, const std::string& dir) { return s.worlds[dir]; }

// Writes the full world beside the old file and then renames it into place, so that a process
// reading meanwhile finds either the old world or the new one, not half of one. The directory must
// already exist.
void save_world(State& s, const std::string& dir) {
  fs::path path = world_path(dir);
  fs::path tmp = path;
  tmp += ".tmp";
  {
    // The inner block ends the stream's life before the rename: its destructor flushes the text
    // and closes the file. Renaming earlier could publish a truncated world.
    std::ofstream out(tmp, std::ios::trunc);
    out << world(s, dir).dump(2);
  }
  // Another process reading the world holds it open for a moment, and
  // Windows refuses to replace an open file (POSIX never does).
  for (int attempt = 0;; ++attempt) {
    std::error_code error;
    fs::rename(tmp, path, error);
    if (!error) return;
    // With 5 ms between attempts this gives up after about 400 * 5 ms = 2 seconds. The state mutex
    // is held throughout, so other clients of this process wait as well.
    if (attempt == 400) throw fs::filesystem_error("rename", tmp, path, error);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Replaces the directory's rules instead of adding to them. Pointers returned by take_fault()
// point into the old list, so they must not be kept across this call.
void load_faults(State& s, const std::string& dir) {
  auto& list = s.faults[dir];
  list.clear();
  for (const auto& rule : world(s, dir).value("faults", Json::array())) list.push_back({rule});
}

// Picks the world in order of preference: the directory's own file, then the seed file, then the
// default. The choice depends on whether the directory's file opens, so one that opens but does
// not parse leads to the default world, not to the seed.
void load_world(State& s, const std::string& dir) {
  Json loaded;
  // Closed before save_world() replaces the file, which Windows refuses
  // while it is open.
  if (std::ifstream in(world_path(dir)); in) {
    // The last argument turns exceptions off: bad JSON gives a discarded value, which is not an
    // object and so falls through to the default below.
    loaded = Json::parse(in, nullptr, false);
  } else if (std::string seed = fake_tdjson::environment_value("ZELOR_FAKE_TDJSON_WORLD"); !seed.empty()) {
    std::ifstream seed_in(fs::path(std::u8string(seed.begin(), seed.end())));
    loaded = Json::parse(seed_in, nullptr, false);
  }
  if (!loaded.is_object()) loaded = default_world();
  Json defaults = default_world();
  // Fills in absent top-level keys only. A world of {"auth": "ready"} gains "network": true and
  // the rest, but a "login" object that lacks "code" is left as it is, and its readers supply
  // their own default.
  for (auto it = defaults.begin(); it != defaults.end(); ++it)
    if (!loaded.contains(it.key())) loaded[it.key()] = it.value();
  s.worlds[dir] = loaded;
  load_faults(s, dir);
  // Saving at once turns a seed into the directory's own world, so the next process to open the
  // directory continues from here instead of starting from the seed again.
  save_world(s, dir);
}

// Returns a pointer into the "chats" array, or null for an unknown id. It becomes invalid when a
// chat is added, as ensure_saved_chat() may do, or when the world is loaded again.
Json* find_chat(Json& w, std::int64_t chat_id) {
  for (auto& chat : w["chats"])
    if (chat.value("id", std::int64_t{0}) == chat_id) return &chat;
  return nullptr;
}

// Looks at the account's own user first, so "me" need not be repeated in "users" for its name or
// profile to be found.
Json* find_user(Json& w, std::int64_t user_id) {
  if (w["me"].value("id", std::int64_t{0}) == user_id) return &w["me"];
  for (auto& user : w["users"])
    if (user.value("id", std::int64_t{0}) == user_id) return &user;
  return nullptr;
}

// ------------------------------------------------------- TDLib objects

Json usernames_json(const Json& entity) {
  // Both callers check that the username is not empty before coming here; otherwise the active
  // list would hold one empty name.
  std::string name = entity.value("username", "");
  return {{"@type", "usernames"},
          {"active_usernames", Json::array({name})},
          {"disabled_usernames", Json::array()},
          {"editable_username", name},
          {"collectible_usernames", Json::array()}};
}

// Builds the full TDLib user from the few fields a world gives, for "me" and for the entries of
// "users" alike. Fields the world leaves out get neutral values, so a seed can be as short as an
// id and a name.
Json user_json(const Json& user) {
  Json j = {{"@type", "user"},
            {"id", user.value("id", std::int64_t{0})},
            {"first_name", user.value("first_name", "")},
            {"last_name", user.value("last_name", "")},
            {"phone_number", user.value("phone", "")},
            {"status", {{"@type", "userStatusEmpty"}}},
            {"accent_color_id", 0},
            {"background_custom_emoji_id", "0"},
            {"profile_accent_color_id", -1},
            {"profile_background_custom_emoji_id", "0"},
            {"is_contact", false},
            {"is_mutual_contact", false},
            {"is_close_friend", false},
            {"is_premium", false},
            {"is_support", false},
            {"restricts_new_chats", false},
            {"paid_message_star_count", 0},
            {"have_access", true},
            {"language_code", ""},
            {"added_to_attachment_menu", false}};
  // An absent username means no "usernames" field at all, since null fields are left out of the
  // JSON.
  if (!user.value("username", "").empty()) j["usernames"] = usernames_json(user);
  if (user.value("bot", false)) {
    j["type"] = {{"@type", "userTypeBot"},        {"can_be_edited", false},
                 {"can_join_groups", true},       {"can_read_all_group_messages", false},
                 {"has_main_web_app", false},     {"is_inline", false},
                 {"inline_query_placeholder", ""}, {"need_location", false},
                 {"can_connect_to_business", false}, {"can_be_added_to_attachment_menu", false},
                 {"active_user_count", 0}};
  } else {
    j["type"] = {{"@type", "userTypeRegular"}};
  }
  return j;
}

// A chat without a "type" is a supergroup. The other values this code tells apart are "private",
// "bot", "basic" and "channel".
std::string chat_kind(const Json& chat) { return chat.value("type", "supergroup"); }

// Supergroup and channel chat ids are -1000000000000 minus the bare id: chat -1001234567890 gives
// 1234567890. The formula is its own inverse, and getSupergroup uses it to get back from the bare
// id to the chat.
std::int64_t supergroup_id_of(std::int64_t chat_id) { return -1000000000000LL - chat_id; }

// Shows how a chat id carries its peer's id: a private or bot chat has the user's id itself, a
// basic group the negated group id (chat -500 is group 500), and the rest go through
// supergroup_id_of().
Json chat_type_json(const Json& chat) {
  std::string kind = chat_kind(chat);
  std::int64_t id = chat.value("id", std::int64_t{0});
  if (kind == "private" || kind == "bot") return {{"@type", "chatTypePrivate"}, {"user_id", id}};
  if (kind == "basic") return {{"@type", "chatTypeBasicGroup"}, {"basic_group_id", -id}};
  return {{"@type", "chatTypeSupergroup"}, {"supergroup_id", supergroup_id_of(id)}, {"is_channel", kind == "channel"}};
}

// TDLib sorts chats by descending order, so subtracting the index keeps the world's sequence: the
// first chat gets 9000000000000000000, the second one less. The values go out as strings because
// they are int64. An empty "lists" gives no position, so the chat is in no list.
Json chat_positions(const Json& chat, std::size_t index) {
  Json positions = Json::array();
  for (const auto& list : chat.value("lists", Json::array({"main"}))) {
    positions.push_back({{"@type", "chatPosition"},
                         {"list", {{"@type", list == "archive" ? "chatListArchive" : "chatListMain"}}},
                         {"order", std::to_string(9000000000000000000LL - static_cast<std::int64_t>(index))},
                         {"is_pinned", false}});
  }
  return positions;
}

// A title in the world wins, even an empty one. Without it, a private or bot chat is named after
// its user, "First Last" or just the first name, and other chats get an empty title.
std::string chat_title(Json& w, const Json& chat) {
  if (chat.contains("title")) return chat.value("title", "");
  std::string kind = chat_kind(chat);
  if (kind == "private" || kind == "bot") {
    if (Json* user = find_user(w, chat.value("id", std::int64_t{0}))) {
      std::string title = user->value("first_name", "");
      std::string last = user->value("last_name", "");
      if (!last.empty()) title += " " + last;
      return title;
    }
  }
  return "";
}

// `index` is the chat's place in the world's "chats" array and decides its order. The "chat_lists"
// field is copied from the positions so that the two cannot disagree.
Json chat_json(Json& w, const Json& chat, std::size_t index) {
  Json positions = chat_positions(chat, index);
  Json lists = Json::array();
  for (const auto& p : positions) lists.push_back(p["list"]);
  return {{"@type", "chat"},
          {"id", chat.value("id", std::int64_t{0})},
          {"type", chat_type_json(chat)},
          {"title", chat_title(w, chat)},
          {"accent_color_id", 0},
          {"background_custom_emoji_id", "0"},
          {"profile_accent_color_id", -1},
          {"profile_background_custom_emoji_id", "0"},
          {"permissions", {{"@type", "chatPermissions"}, {"can_send_basic_messages", true}}},
          {"positions", positions},
          {"chat_lists", lists},
          {"has_protected_content", false},
          {"is_translatable", false},
          {"is_marked_as_unread", false},
          {"view_as_topics", false},
          {"has_scheduled_messages", false},
          {"can_be_deleted_only_for_self", false},
          {"can_be_deleted_for_all_users", false},
          {"can_be_reported", false},
          {"default_disable_notification", false},
          {"unread_count", 0},
          {"last_read_inbox_message_id", 0},
          {"last_read_outbox_message_id", 0},
          {"unread_mention_count", 0},
          {"unread_reaction_count", 0},
          {"unread_poll_vote_count", 0},
          {"notification_settings", {{"@type", "chatNotificationSettings"}}},
          {"available_reactions", {{"@type", "chatAvailableReactionsAll"}, {"max_reaction_count", 11}}},
          {"message_auto_delete_time", 0},
          {"video_chat", {{"@type", "videoChat"}, {"group_call_id", 0}, {"has_participants", false}}},
          {"reply_markup_message_id", 0},
          {"client_data", ""}};
}

// Serves supergroups and channels alike, with "is_channel" telling them apart. The id here is the
// bare one, not the chat id.
Json supergroup_json(const Json& chat) {
  Json j = {{"@type", "supergroup"},
            {"id", supergroup_id_of(chat.value("id", std::int64_t{0}))},
            {"date", 1600000000},
            {"status", {{"@type", "chatMemberStatusMember"}, {"member_until_date", 0}}},
            {"member_count", 0},
            {"boost_level", 0},
            {"has_linked_chat", false},
            {"has_location", false},
            {"sign_messages", false},
            {"show_message_sender", false},
            {"join_to_send_messages", false},
            {"join_by_request", false},
            {"is_slow_mode_enabled", false},
            {"is_channel", chat_kind(chat) == "channel"},
            {"is_broadcast_group", false},
            {"is_forum", false},
            {"is_direct_messages_group", false},
            {"is_administered_direct_messages_group", false},
            {"has_direct_messages_group", false},
            {"has_forum_tabs", false},
            {"has_sensitive_content", false},
            {"paid_message_star_count", 0},
            {"has_active_stories", false},
            {"has_unread_active_stories", false}};
  if (!chat.value("username", "").empty()) j["usernames"] = usernames_json(chat);
  return j;
}

Json formatted(const std::string& text) {
  return {{"@type", "formattedText"}, {"text", text}, {"entities", Json::array()}};
}

// Chooses the content type from "media": empty or absent means text, "sticker" and "video" have
// their own types, and whatever else is given counts as a photo. Only the text form reads "text";
// photos and videos read "caption".
Json content_json(const Json& m) {
  std::string media = m.value("media", "");
  if (media.empty()) return {{"@type", "messageText"}, {"text", formatted(m.value("text", ""))}};
  if (media == "sticker")
    return {{"@type", "messageSticker"}, {"sticker", {{"@type", "sticker"}, {"id", "1"}}}, {"is_premium", false}};
  Json content = {{"@type", media == "video" ? "messageVideo" : "messagePhoto"},
                  {"show_caption_above_media", false},
                  {"has_spoiler", false},
                  {"is_secret", false}};
  // The field name follows the media type, so a video message has "video" and a photo message has
  // "photo", each holding just a typed stub.
  content[media == "video" ? "video" : "photo"] = {{"@type", media == "video" ? "video" : "photo"}};
  if (m.contains("caption")) content["caption"] = formatted(m.value("caption", ""));
  else content["caption"] = formatted("");
  return content;
}

// Turns a stored message into the form clients see. `m` need not be in the chat's array yet:
// send_message() passes a pending message to get its temporary form.
Json message_json(Json& w, const Json& chat, const Json& m) {
  std::int64_t chat_id = chat.value("id", std::int64_t{0});
  Json sender;
  // An explicit "sender_chat_id" comes first, which allows posts made in the name of a chat.
  // Otherwise a channel post is sent by the channel itself, and the remaining messages by
  // "sender_user_id", or by the account when that is absent.
  if (m.contains("sender_chat_id"))
    sender = {{"@type", "messageSenderChat"}, {"chat_id", m.value("sender_chat_id", std::int64_t{0})}};
  else if (chat_kind(chat) == "channel")
    sender = {{"@type", "messageSenderChat"}, {"chat_id", chat_id}};
  else
    sender = {{"@type", "messageSenderUser"},
              {"user_id", m.value("sender_user_id", w["me"].value("id", std::int64_t{0}))}};
  // "id_low_bits" lets a world hold a message whose id is not a whole multiple of the shift: id 3
  // with low bits 2 becomes 3145728 + 2 = 3145730.
  Json j = {{"@type", "message"},
            {"id", m.value("id", std::int64_t{0}) * kShift + m.value("id_low_bits", 0)},
            {"sender_id", sender},
            {"chat_id", chat_id},
            {"is_outgoing", m.value("outgoing", false)},
            {"is_pinned", false},
            {"is_from_offline", false},
            {"can_be_saved", true},
            {"has_timestamped_media", true},
            {"is_channel_post", chat_kind(chat) == "channel"},
            {"is_paid_star_suggested_post", false},
            {"is_paid_ton_suggested_post", false},
            {"contains_unread_mention", false},
            {"contains_unread_poll_votes", false},
            {"date", m.value("date", std::int64_t{0})},
            {"edit_date", m.value("edit_date", std::int64_t{0})},
            {"unread_reactions", Json::array()},
            {"self_destruct_in", 0},
            {"auto_delete_in", 0},
            {"via_bot_user_id", 0},
            {"sender_business_bot_user_id", 0},
            {"sender_boost_count", 0},
            {"sender_tag", ""},
            {"paid_message_star_count", 0},
            {"author_signature", ""},
            {"media_album_id", "0"},
            {"effect_id", "0"},
            {"summary_language_code", ""},
            {"content", content_json(m)}};
  return j;
}

// Gives the login state for a client that has its parameters; handle() deals with the state before
// that. An unknown "auth" value counts as waiting for the phone number.
Json auth_state_json(const Json& w) {
  std::string auth = w.value("auth", "wait_phone");
  if (auth == "ready") return {{"@type", "authorizationStateReady"}};
  if (auth == "wait_code") {
    return {{"@type", "authorizationStateWaitCode"},
            {"code_info",
             {{"@type", "authenticationCodeInfo"},
              {"phone_number", w["login"].value("phone", "")},
              {"type", {{"@type", "authenticationCodeTypeTelegramMessage"}, {"length", 5}}},
              {"timeout", 0}}}};
  }
  if (auth == "wait_password") {
    return {{"@type", "authorizationStateWaitPassword"},
            {"password_hint", w["login"].value("hint", "")},
            {"has_recovery_email_address", false},
            {"has_passport_data", false},
            {"recovery_email_address_pattern", ""}};
  }
  return {{"@type", "authorizationStateWaitPhoneNumber"}};
}

Json error_json(int code, const std::string& message) {
  return {{"@type", "error"}, {"code", code}, {"message", message}};
}

// ------------------------------------------------------------- output

void emit(State& s, Instance& inst, Json object) {
  // The object was passed by value, so the tag goes on a copy. It is what lets the reader of the
  // shared queue route each object to its client.
  object["@client_id"] = inst.id;
  s.ready.push_back(object.dump());
  s.ready_cv.notify_all();
}

// The object is serialized now and only its delivery waits, so later changes to the world do not
// show in it. worker() looks for due objects every 10 ms or so, which makes the delay a minimum.
// Closing the client does not withdraw the object.
void emit_later(State& s, Instance& inst, Json object, int delay_ms) {
  object["@client_id"] = inst.id;
  s.delayed.emplace(Clock::now() + std::chrono::milliseconds(delay_ms), object.dump());
}

// Copies "@extra" back so that the caller can match the answer to its request; a request without
// it gets an answer without it. A delay holds back this answer alone, while updates sent by the
// same handler go out at once.
void answer(State& s, Instance& inst, const Json& request, Json result, int delay_ms = 0) {
  if (request.contains("@extra")) result["@extra"] = request["@extra"];
  if (delay_ms > 0) emit_later(s, inst, std::move(result), delay_ms);
  else emit(s, inst, std::move(result));
}

// Reads the state from the world, so "auth" must be changed before this is called.
void emit_auth_state(State& s, Instance& inst) {
  emit(s, inst, {{"@type", "updateAuthorizationState"}, {"authorization_state", auth_state_json(world(s, inst.dir))}});
}

// Callers run this just before announcing the ready state, so that a client already knows its own
// user and "my_id" when it sees authorizationStateReady.
void emit_ready_extras(State& s, Instance& inst) {
  Json& w = world(s, inst.dir);
  emit(s, inst, {{"@type", "updateUser"}, {"user", user_json(w["me"])}});
  emit(s, inst,
       {{"@type", "updateOption"},
        {"name", "my_id"},
        {"value", {{"@type", "optionValueInteger"}, {"value", std::to_string(w["me"].value("id", std::int64_t{0}))}}}});
}

// Tells a client about a chat at most once. The user or supergroup goes first because the chat
// object refers to it by id, and a client handling updates in order must know it by then. Callers
// announce a chat before sending anything that mentions it.
void announce_chat(State& s, Instance& inst, Json& chat, std::size_t index) {
  std::int64_t id = chat.value("id", std::int64_t{0});
  if (!inst.announced.insert(id).second) return;
  Json& w = world(s, inst.dir);
  std::string kind = chat_kind(chat);
  if (kind == "private" || kind == "bot") {
    if (Json* user = find_user(w, id)) emit(s, inst, {{"@type", "updateUser"}, {"user", user_json(*user)}});
  } else if (kind == "supergroup" || kind == "channel") {
    emit(s, inst, {{"@type", "updateSupergroup"}, {"supergroup", supergroup_json(chat)}});
  }
  emit(s, inst, {{"@type", "updateNewChat"}, {"chat", chat_json(w, chat, index)}});
}

// Gives the chat's place in the world, used for its list order. For an unknown id the result is
// the number of chats, so callers look the chat up first.
std::size_t chat_index(Json& w, std::int64_t chat_id) {
  std::size_t i = 0;
  for (auto& chat : w["chats"]) {
    if (chat.value("id", std::int64_t{0}) == chat_id) return i;
    ++i;
  }
  return i;
}

// Saved Messages exists for every account, even when the world omits it.
Json& ensure_saved_chat(Json& w) {
  std::int64_t my_id = w["me"].value("id", std::int64_t{0});
  if (Json* chat = find_chat(w, my_id)) return *chat;
  // The empty "lists" keeps the new chat out of the main list and the archive, so loadChats does
  // not deliver it. Adding to the array may move the other chats, so pointers from an earlier
  // find_chat() must not be used afterwards.
  w["chats"].push_back({{"id", my_id}, {"type", "private"}, {"lists", Json::array()}, {"messages", Json::array()}});
  return w["chats"].back();
}

// --------------------------------------------------------- requests

bool needs_network(const std::string& method) {
  // Requests that wait while the network is down. sendMessage is not among them because it still
  // answers at once with a pending message, and send_message() itself checks the network for what
  // comes next.
  static const std::set<std::string> kNetwork = {"testNetwork", "getCountryCode", "setAuthenticationPhoneNumber",
                                                  "checkAuthenticationCode", "checkAuthenticationPassword",
                                                  "loadChats", "getChatHistory"};
  return kNetwork.count(method) > 0;
}

// These get 401 unless the login is complete. The login methods are left out, as each checks for
// itself that it is called in the right state.
bool needs_auth(const std::string& method) {
  static const std::set<std::string> kAuth = {
      "getMe",   "loadChats",  "getChats",          "getChat",        "getChatHistory", "getMessage",
      "getUser", "getSupergroup", "getBasicGroup", "createPrivateChat", "sendMessage",  "deleteMessages",
      "openChat", "closeChat", "getAccountTtl"};
  return kAuth.count(method) > 0;
}

// The fault that applies to this call of `method`, or null.
const Json* take_fault(State& s, Instance& inst, const std::string& method) {
  for (auto& fault : s.faults[inst.dir]) {
    if (fault.rule.value("method", "") != method) continue;
    int skip = fault.rule.value("skip", 0);
    int times = fault.rule.value("times", -1);
    // With "skip": 2 and "times": 1, calls one and two pass, the third is hit and the fourth
    // passes again. A rule that does not apply lets the search go on to later rules for the same
    // method, while one that applies ends it, so later rules do not count that call. Without
    // "times" there is no limit.
    if (fault.seen++ < skip) continue;
    if (times >= 0 && fault.applied >= times) continue;
    ++fault.applied;
    return &fault.rule;
  }
  return nullptr;
}

// Gives each held request its one answer, so that a caller blocked on it returns when the client
// closes.
void abort_parked(State& s, Instance& inst) {
  for (auto& request : inst.parked) answer(s, inst, request, error_json(500, "Request aborted"));
  for (auto& request : inst.parked_for_network) answer(s, inst, request, error_json(500, "Request aborted"));
  inst.parked.clear();
  inst.parked_for_network.clear();
}

// close: Closing then Closed; a logout: LoggingOut then Closed (its "ok",
// when asked for, comes between).
void close_instance(State& s, Instance& inst, bool logging_out, const Json* logout_request = nullptr) {
  if (logging_out) emit(s, inst, {{"@type", "updateAuthorizationState"}, {"authorization_state", {{"@type", "authorizationStateLoggingOut"}}}});
  // Must come before abort_parked() and the Closed state, to keep the logout's answer between
  // LoggingOut and Closed.
  if (logout_request) answer(s, inst, *logout_request, {{"@type", "ok"}});
  abort_parked(s, inst);
  if (!logging_out)
    emit(s, inst, {{"@type", "updateAuthorizationState"}, {"authorization_state", {{"@type", "authorizationStateClosing"}}}});
  // The lock is released before Closed is emitted, so a program that waits for Closed can open the
  // same directory again at once without being told that it is in use.
  if (inst.lock >= 0) {
    fake_tdjson::unlock_binlog(inst.lock);
    inst.lock = -1;
  }
  // From here on td_send() refuses requests, and the worker and the control commands pass this
  // client over.
  inst.closed = true;
  emit(s, inst, {{"@type", "updateAuthorizationState"}, {"authorization_state", {{"@type", "authorizationStateClosed"}}}});
}

// The default argument belongs to this declaration, and the definition further down may not repeat
// it.
void handle(State& s, Instance& inst, const Json& request, bool from_network_wait = false);

// The end of the connecting phase: messages that arrived while no client ran
// come as updates (Updating), then Ready.
void finish_connecting(State& s, Instance& inst) {
  Json& w = world(s, inst.dir);
  // Clears the due time so that the worker does not end the same phase a second time.
  inst.connect_at.reset();
  if (w.value("auth", "") == "ready") {
    emit(s, inst, {{"@type", "updateConnectionState"}, {"state", {{"@type", "connectionStateUpdating"}}}});
    bool replayed = false;
    std::size_t index = 0;
    for (auto& chat : w["chats"]) {
      for (auto& m : chat["messages"]) {
        if (!m.value("replay", false)) continue;
        announce_chat(s, inst, chat, index);
        emit(s, inst, {{"@type", "updateNewMessage"}, {"message", message_json(w, chat, m)}});
        // The mark is removed once the message has been delivered, and the world is saved below,
        // so neither another client nor the next process gets it as new again. When the account is
        // not logged in this part is skipped and the marks stay.
        m.erase("replay");
        replayed = true;
      }
      ++index;
    }
    if (replayed) save_world(s, inst.dir);
  }
  // Set only after the replayed messages are queued, and under the same lock, so a "new_message"
  // command cannot slip in between them and the Ready state.
  inst.connected = true;
  emit(s, inst, {{"@type", "updateConnectionState"}, {"state", {{"@type", "connectionStateReady"}}}});
}

// Opens the directory. The client then receives the options, its own user if logged in, the login
// state, the "ok" and the connection states, in that order. A refused call leaves `has_params`
// false, so the client may try again.
void set_tdlib_parameters(State& s, Instance& inst, const Json& request) {
  if (inst.has_params) return answer(s, inst, request, error_json(400, "Unexpected setTdlibParameters"));
  if (request.value("api_id", 0) <= 0)
    return answer(s, inst, request, error_json(400, "Valid api_id must be provided. Can be obtained at https://my.telegram.org"));
  if (request.value("api_hash", "").empty())
    return answer(s, inst, request, error_json(400, "Valid api_hash must be provided. Can be obtained at https://my.telegram.org"));
  if (request.value("system_language_code", "").empty())
    return answer(s, inst, request, error_json(400, "System language code must be non-empty"));
  if (request.value("device_model", "").empty())
    return answer(s, inst, request, error_json(400, "Device model must be non-empty"));
  if (request.value("application_version", "").empty())
    return answer(s, inst, request, error_json(400, "Application version must be non-empty"));
  std::string dir = request.value("database_directory", "");
  // An empty directory means the current one. It is written out in full because `dir` is the key
  // for worlds and faults and must not be empty for an opened client.
  if (dir.empty()) {
    std::u8string current = fs::current_path().u8string();
    dir.assign(current.begin(), current.end());
  }
  fs::create_directories(utf8_dir(dir));
  std::string binlog = dir + "/td.binlog";
  // The lock comes before any change to the instance or the world, so a refused second client
  // neither rereads nor rewrites the files its holder is using.
  std::intptr_t lock = fake_tdjson::lock_binlog(utf8_dir(dir) / "td.binlog");
  if (lock < 0) {
    return answer(s, inst, request,
                  error_json(400, "Can't lock file \"" + binlog +
                                      "\", because it is already in use; check for another program instance running"));
  }
  inst.lock = lock;
  inst.dir = dir;
  inst.has_params = true;
  load_world(s, dir);
  Json& w = world(s, dir);
  for (const auto& [name, value] : {std::pair<const char*, const char*>{"message_text_length_max", "4096"},
                                    {"message_caption_length_max", "1024"},
                                    {"telegram_service_notifications_chat_id", "777000"}}) {
    emit(s, inst, {{"@type", "updateOption"}, {"name", name}, {"value", {{"@type", "optionValueInteger"}, {"value", value}}}});
  }
  if (w.value("auth", "") == "ready") emit_ready_extras(s, inst);
  emit_auth_state(s, inst);
  answer(s, inst, request, {{"@type", "ok"}});
  emit(s, inst, {{"@type", "updateConnectionState"}, {"state", {{"@type", "connectionStateConnecting"}}}});
  // With the network down the client stays in the connecting state until a "network" command
  // brings it up.
  if (!w.value("network", true)) return;
  // A positive "connecting_ms" leaves the end of the phase to the worker, which calls
  // finish_connecting() when the time is up. Messages arriving before then come as no update.
  if (int stretch = w.value("connecting_ms", 0); stretch > 0) {
    inst.connect_at = Clock::now() + std::chrono::milliseconds(stretch);
    return;
  }
  finish_connecting(s, inst);
}

// Sends in two steps, as TDLib does: the caller first gets a pending message under a temporary id,
// then an update tells what became of it. The "send" field of `fault` picks the outcome, and
// `fault` is null when no rule applies.
void send_message(State& s, Instance& inst, const Json& request, const Json* fault) {
  Json& w = world(s, inst.dir);
  std::int64_t chat_id = request.value("chat_id", std::int64_t{0});
  Json* chat = find_chat(w, chat_id);
  // A message to oneself must work even if the world has no such chat; for other ids an absent
  // chat is an error.
  if (!chat && chat_id == w["me"].value("id", std::int64_t{0})) chat = &ensure_saved_chat(w);
  if (!chat) return answer(s, inst, request, error_json(400, "Chat not found"));
  std::string text = request["input_message_content"]["text"].value("text", "");
  if (text.empty()) return answer(s, inst, request, error_json(400, "Text must be non-empty"));
  // Takes one more than the highest id in the chat, whatever the order of the array: ids 7 and 3
  // give 8, and an empty chat gives 1.
  std::int64_t server_id = 1;
  for (const auto& m : (*chat)["messages"]) server_id = std::max(server_id, m.value("id", std::int64_t{0}) + 1);
  Json pending = {{"id", server_id}, {"date", now_seconds()}, {"text", text}, {"outgoing", true},
                  {"sender_user_id", w["me"].value("id", std::int64_t{0})}};
  Json temp = message_json(w, *chat, pending);
  // For server id 8 the final id is 8388608 and the temporary one 8388609. They must differ,
  // because the later updates name the temporary id as "old_message_id" for the client to replace.
  std::int64_t temp_id = temp["id"].get<std::int64_t>() + 1;  // low bits 01: yet unsent
  temp["id"] = temp_id;
  temp["sending_state"] = {{"@type", "messageSendingStatePending"}, {"sending_id", inst.next_temp++}};
  // The update is queued before the answer, so a client meets the temporary message as an update
  // before its own call returns.
  emit(s, inst, {{"@type", "updateNewMessage"}, {"message", temp}});
  answer(s, inst, request, temp);

  std::string outcome = fault ? fault->value("send", "") : "";
  // The message stays pending: no further update comes, and it is not added to the world, not even
  // when the network returns. An outcome scripted by a rule still happens with the network down.
  if (outcome == "hang" || (!w.value("network", true) && outcome.empty())) return;
  if (outcome == "failed") {
    // Here "code" and "message" of the rule describe the failed send, not the answer to the
    // request, which has already gone out as a success. The message is not stored in the world.
    Json error = error_json(fault->value("code", 400), fault->value("message", "Message is too long"));
    Json failed = temp;
    failed["sending_state"] = {{"@type", "messageSendingStateFailed"}, {"error", error}, {"can_retry", false},
                               {"need_another_sender", false}, {"need_another_reply_quote", false},
                               {"need_drop_reply", false}, {"required_paid_message_star_count", 0},
                               {"retry_after", 0.0}};
    emit(s, inst, {{"@type", "updateMessageSendFailed"}, {"message", failed}, {"old_message_id", temp_id}, {"error", error}});
    return;
  }
  // The pending message vanishes with a deletion of its temporary id, and neither a success nor a
  // failure follows.
  if (outcome == "deleted") {
    emit(s, inst, {{"@type", "updateDeleteMessages"}, {"chat_id", chat_id}, {"message_ids", {temp_id}},
                   {"is_permanent", true}, {"from_cache", false}});
    return;
  }
  // When the server has it, for the benchmark of what follows (the world's
  // own write included).
  pending["confirmed_us"] = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
  (*chat)["messages"].push_back(pending);
  // Saved before the success is reported, so that a client or test acting on the update finds the
  // message in the file.
  save_world(s, inst.dir);
  Json succeeded = {{"@type", "updateMessageSendSucceeded"}, {"message", message_json(w, *chat, pending)},
                    {"old_message_id", temp_id}};
  // Only the report is late. The message is already in the world, so history requests return it
  // before the sender learns of the success.
  if (int delay = fault ? fault->value("delay_ms", 0) : 0; delay > 0) return emit_later(s, inst, succeeded, delay);
  emit(s, inst, succeeded);
}

// Returns one page, newest first, of messages older than "from_message_id". A client walks back by
// passing the last id it got, and an empty page means the end.
void get_chat_history(State& s, Instance& inst, const Json& request) {
  Json& w = world(s, inst.dir);
  std::int64_t chat_id = request.value("chat_id", std::int64_t{0});
  Json* chat = find_chat(w, chat_id);
  if (!chat) return answer(s, inst, request, error_json(400, "Chat not found"));
  int limit = request.value("limit", 0);
  if (limit <= 0) return answer(s, inst, request, error_json(400, "Parameter limit must be positive"));
  if (request.value("offset", 0) > 0)
    return answer(s, inst, request, error_json(400, "Parameter offset must be non-positive"));
  limit = std::min(limit, 100);
  std::int64_t from = request.value("from_message_id", std::int64_t{0});
  // A sorted copy, because the world's array may be in any order and must keep it.
  std::vector<Json> sorted((*chat)["messages"].begin(), (*chat)["messages"].end());
  std::sort(sorted.begin(), sorted.end(),
            [](const Json& a, const Json& b) { return a.value("id", std::int64_t{0}) > b.value("id", std::int64_t{0}); });
  // The first page of a chat not yet cached is often a single message.
  int page = inst.history_started.insert(chat_id).second ? w.value("history_first_page", 1) : w.value("page_size", 100);
  // Keeps the page between 1 and the requested limit. With the defaults and a limit of 50, the
  // first request for a chat returns one message and the next up to min(100, 50) = 50. A short
  // page therefore does not mean the end of the history.
  page = std::max(1, std::min(page, limit));
  Json messages = Json::array();
  for (const auto& m : sorted) {
    if (static_cast<int>(messages.size()) >= page) break;
    std::int64_t id = m.value("id", std::int64_t{0}) * kShift;
    // The starting message itself is left out, and 0 means start at the newest. With messages 1 to
    // 3, starting from 3145728 (message 3) gives messages 2 and 1.
    if (from != 0 && id >= from) continue;
    messages.push_back(message_json(w, *chat, m));
  }
  answer(s, inst, request, {{"@type", "messages"}, {"total_count", static_cast<int>(sorted.size())}, {"messages", messages}});
}

// Sends chats as updates and answers only "ok", so the client calls it until it gets 404. Five
// chats with a limit of 2 arrive as 2, 2 and 1, and the fourth call gets the 404. "load_chunk" in
// the world can make the steps smaller than the limit.
void load_chats(State& s, Instance& inst, const Json& request) {
  Json& w = world(s, inst.dir);
  std::string list = request["chat_list"].value("@type", "") == "chatListArchive" ? "archive" : "main";
  int limit = std::max(1, std::min(request.value("limit", 100), 100));
  int chunk = std::min(limit, w.value("load_chunk", 100));
  int sent = 0;
  std::size_t index = 0;
  for (auto& chat : w["chats"]) {
    // Counted before the checks so that chats passed over count too; index - 1 is then the chat's
    // true place in the world, which its order depends on.
    ++index;
    bool in_list = false;
    for (const auto& l : chat.value("lists", Json::array({"main"}))) in_list |= l == list;
    if (!in_list || inst.announced.count(chat.value("id", std::int64_t{0}))) continue;
    if (sent >= chunk) break;
    announce_chat(s, inst, chat, index - 1);
    ++sent;
  }
  // Tells the client that nothing is left in this list. It is the normal end of loading, not a
  // failure.
  if (sent == 0) return answer(s, inst, request, error_json(404, "Not Found"));
  answer(s, inst, request, {{"@type", "ok"}});
}

// Runs one request through checks whose order matters: local answers, parameters and login, a
// revoked session, scripted faults, the network, and then the method itself. A request coming back
// from the network wait has passed the first checks and used up its fault, so `from_network_wait`
// skips both.
void handle(State& s, Instance& inst, const Json& request, bool from_network_wait) {
  std::string method = request.value("@type", "");
  // Before setTdlibParameters this is a null entry, and value() on a null Json throws. The
  // branches below therefore test `has_params` before they read `w`.
  Json& w = world(s, inst.dir.empty() ? std::string() : inst.dir);
  if (!from_network_wait) {
    if (method == "getOption") {
      std::string name = request.value("name", "");
      if (name == "version") return answer(s, inst, request, {{"@type", "optionValueString"}, {"value", "1.8.65"}});
      if (name == "my_id" && inst.has_params && w.value("auth", "") == "ready")
        return answer(s, inst, request, {{"@type", "optionValueInteger"}, {"value", std::to_string(w["me"].value("id", std::int64_t{0}))}});
      return answer(s, inst, request, {{"@type", "optionValueEmpty"}});
    }
    if (method == "getAuthorizationState") {
      if (!inst.has_params) return answer(s, inst, request, {{"@type", "authorizationStateWaitTdlibParameters"}});
      return answer(s, inst, request, auth_state_json(w));
    }
    if (method == "setTdlibParameters") return set_tdlib_parameters(s, inst, request);
    if (method == "close") {
      answer(s, inst, request, {{"@type", "ok"}});
      return close_instance(s, inst, false);
    }
    // Only getOption, getAuthorizationState, setTdlibParameters and close are answered before the
    // parameters are set.
    if (!inst.has_params)
      return answer(s, inst, request, error_json(400, "Initialization parameters are needed: call setTdlibParameters first"));
    if (needs_auth(method) && w.value("auth", "") != "ready")
      return answer(s, inst, request, error_json(401, "Unauthorized"));
  }

  // A session revoked on the server is noticed at the first request that
  // reaches it: TDLib logs out and closes.
  static const std::set<std::string> kServerCalls = {"getAccountTtl", "loadChats", "getChatHistory", "sendMessage"};
  // The "revoked" flag lets a test end the session without the client noticing until it next calls
  // the server, unlike the "revoke_session" command, which closes it at once. The flag is cleared
  // here so that the next login is not ended as well.
  if (w.value("revoked", false) && w.value("auth", "") == "ready" && kServerCalls.count(method)) {
    w["auth"] = "wait_phone";
    w["revoked"] = false;
    save_world(s, inst.dir);
    // Parked so that close_instance() answers it with "Request aborted" after the LoggingOut
    // state, together with the other held requests.
    inst.parked.push_back(request);
    return close_instance(s, inst, true);
  }

  const Json* fault = from_network_wait ? nullptr : take_fault(s, inst, method);
  if (fault && fault->value("hang", false)) {
    inst.parked.push_back(request);
    return;
  }
  // Checked after the fault, so a "hang" rule holds a request for good even while the network is
  // down. Requests parked here run again in the order they came.
  if (needs_network(method) && !w.value("network", true)) {
    inst.parked_for_network.push_back(request);
    return;
  }
  int delay = fault ? fault->value("delay_ms", 0) : 0;
  // A rule with "code" replaces the answer with an error and leaves the world unchanged. One that
  // also has "send" goes on to send_message(), where the code belongs to the later failure of the
  // message.
  if (fault && fault->contains("code") && !fault->contains("send"))
    return answer(s, inst, request, error_json(fault->value("code", 400), fault->value("message", "")), delay);

  if (method == "testNetwork" || method == "setOption" || method == "openChat" || method == "closeChat" ||
      method == "viewMessages" || method == "setNetworkType") {
    return answer(s, inst, request, {{"@type", "ok"}}, delay);
  }
  if (method == "getCountryCode") return answer(s, inst, request, {{"@type", "text"}, {"text", "BR"}}, delay);
  if (method == "getAccountTtl") return answer(s, inst, request, {{"@type", "accountTtl"}, {"days", 365}}, delay);
  // Allowed in every state but "ready", so a client may ask for a new code while it waits for one.
  // "code_requests" counts these calls for tests to check.
  if (method == "setAuthenticationPhoneNumber") {
    std::string auth = w.value("auth", "");
    if (auth == "ready") return answer(s, inst, request, error_json(400, "Call to setAuthenticationPhoneNumber unexpected"));
    std::string phone = request.value("phone_number", "");
    if (phone.empty()) return answer(s, inst, request, error_json(400, "Phone number must be non-empty"));
    w["auth"] = "wait_code";
    w["login"]["phone"] = phone;
    w["login"]["code_requests"] = w["login"].value("code_requests", 0) + 1;
    // Saved before the state is announced, because the code may be confirmed by a separate process
    // that reads the login state from this file.
    save_world(s, inst.dir);
    emit_auth_state(s, inst);
    return answer(s, inst, request, {{"@type", "ok"}}, delay);
  }
  // A wrong, empty or expired code changes nothing in the world, so the client can try again from
  // the same state. An expired login is reported before the code is even looked at.
  if (method == "checkAuthenticationCode") {
    if (w.value("auth", "") != "wait_code")
      return answer(s, inst, request, error_json(400, "Call to checkAuthenticationCode unexpected"));
    if (w["login"].value("code_expired", false)) return answer(s, inst, request, error_json(400, "PHONE_CODE_EXPIRED"));
    std::string code = request.value("code", "");
    if (code.empty()) return answer(s, inst, request, error_json(400, "PHONE_CODE_EMPTY"));
    if (code != w["login"].value("code", "12345")) return answer(s, inst, request, error_json(400, "PHONE_CODE_INVALID"));
    bool has_password = !w["login"].value("password", "").empty();
    // An account with a password goes on to "wait_password" and gets its user and "my_id" only
    // after the password check; one without a password is ready at once.
    w["auth"] = has_password ? "wait_password" : "ready";
    save_world(s, inst.dir);
    if (!has_password) emit_ready_extras(s, inst);
    emit_auth_state(s, inst);
    return answer(s, inst, request, {{"@type", "ok"}}, delay);
  }
  if (method == "checkAuthenticationPassword") {
    if (w.value("auth", "") != "wait_password")
      return answer(s, inst, request, error_json(400, "Call to checkAuthenticationPassword unexpected"));
    if (request.value("password", "") != w["login"].value("password", ""))
      return answer(s, inst, request, error_json(400, "PASSWORD_HASH_INVALID"));
    w["auth"] = "ready";
    save_world(s, inst.dir);
    emit_ready_extras(s, inst);
    emit_auth_state(s, inst);
    return answer(s, inst, request, {{"@type", "ok"}}, delay);
  }
  if (method == "logOut" || method == "destroy") {
    // Only the login state is reset. Chats and messages stay in the world, so a later login to the
    // same directory finds them again.
    w["auth"] = "wait_phone";
    save_world(s, inst.dir);
    // destroy answers before it starts logging out; logOut in between.
    if (method == "destroy") {
      answer(s, inst, request, {{"@type", "ok"}});
      return close_instance(s, inst, true);
    }
    return close_instance(s, inst, true, &request);
  }
  if (method == "getMe") return answer(s, inst, request, user_json(w["me"]), delay);
  if (method == "getUser") {
    Json* user = find_user(w, request.value("user_id", std::int64_t{0}));
    if (!user) return answer(s, inst, request, error_json(404, "Not Found"), delay);
    return answer(s, inst, request, user_json(*user), delay);
  }
  if (method == "loadChats") return load_chats(s, inst, request);
  // Unlike loadChats, this starts from the first chat at each call and returns the ids. Chats the
  // client has not met are announced on the way, ahead of the answer that names them.
  if (method == "getChats") {
    std::string list = request["chat_list"].value("@type", "") == "chatListArchive" ? "archive" : "main";
    Json ids = Json::array();
    std::size_t index = 0;
    for (auto& chat : w["chats"]) {
      ++index;
      bool in_list = false;
      for (const auto& l : chat.value("lists", Json::array({"main"}))) in_list |= l == list;
      if (!in_list) continue;
      if (static_cast<int>(ids.size()) >= request.value("limit", 100)) break;
      announce_chat(s, inst, chat, index - 1);
      ids.push_back(chat.value("id", std::int64_t{0}));
    }
    return answer(s, inst, request, {{"@type", "chats"}, {"total_count", ids.size()}, {"chat_ids", ids}}, delay);
  }
  // A private chat has the id of its user, so the same lookup serves both methods. Only
  // createPrivateChat may add a chat, and only the account's chat with itself.
  if (method == "getChat" || method == "createPrivateChat") {
    std::int64_t id = method == "getChat" ? request.value("chat_id", std::int64_t{0}) : request.value("user_id", std::int64_t{0});
    Json* chat = find_chat(w, id);
    if (!chat && method == "createPrivateChat" && id == w["me"].value("id", std::int64_t{0})) chat = &ensure_saved_chat(w);
    if (!chat) return answer(s, inst, request, error_json(400, "Chat not found"), delay);
    std::size_t index = chat_index(w, id);
    announce_chat(s, inst, *chat, index);
    return answer(s, inst, request, chat_json(w, *chat, index), delay);
  }
  if (method == "getSupergroup") {
    std::int64_t sg = request.value("supergroup_id", std::int64_t{0});
    Json* chat = find_chat(w, -1000000000000LL - sg);
    if (!chat) return answer(s, inst, request, error_json(400, "Supergroup not found"), delay);
    return answer(s, inst, request, supergroup_json(*chat), delay);
  }
  // Any id is answered with the same plain active group; the world is not consulted.
  if (method == "getBasicGroup") {
    std::int64_t id = request.value("basic_group_id", std::int64_t{0});
    return answer(s, inst, request,
                  {{"@type", "basicGroup"}, {"id", id}, {"member_count", 0},
                   {"status", {{"@type", "chatMemberStatusMember"}, {"member_until_date", 0}}},
                   {"is_active", true}, {"upgraded_to_supergroup_id", 0}},
                  delay);
  }
  if (method == "getChatHistory") return get_chat_history(s, inst, request);
  // Finds a message only by its server id, a whole multiple of the shift, so the temporary id of a
  // message being sent gives 404.
  if (method == "getMessage") {
    Json* chat = find_chat(w, request.value("chat_id", std::int64_t{0}));
    std::int64_t id = request.value("message_id", std::int64_t{0});
    if (chat) {
      for (const auto& m : (*chat)["messages"])
        if (m.value("id", std::int64_t{0}) * kShift == id) return answer(s, inst, request, message_json(w, *chat, m), delay);
    }
    return answer(s, inst, request, error_json(404, "Not Found"), delay);
  }
  if (method == "sendMessage") return send_message(s, inst, request, fault);
  // Accepts the request without touching the world, so the messages still appear in the history.
  if (method == "deleteMessages") return answer(s, inst, request, {{"@type", "ok"}}, delay);
  answer(s, inst, request,
         error_json(400, "Failed to parse JSON object as TDLib request: Unknown class \"" + method + "\""));
}

// ------------------------------------------------------- control files

void deliver_to_ready(State& s, const std::string& dir, const Json& update) {
  for (auto& [id, inst] : s.instances) {
    // Only clients that are open, connected, logged in and on this directory get the update. For
    // the others it is dropped, not kept for later.
    if (inst.closed || !inst.connected || inst.dir != dir || world(s, dir).value("auth", "") != "ready") continue;
    emit(s, inst, update);
  }
}

// Carries out one control file: it changes the world, saves it and tells the clients concerned.
// Unknown commands, and messages for unknown chats, do nothing.
void apply_command(State& s, const std::string& dir, const Json& command) {
  Json& w = world(s, dir);
  std::string name = command.value("command", "");
  if (name == "new_message" || name == "edit_message") {
    std::int64_t chat_id = command.value("chat_id", std::int64_t{0});
    Json* chat = find_chat(w, chat_id);
    if (!chat) return;
    Json m = command.value("message", Json::object());
    if (name == "new_message") {
      if (!m.contains("id")) {
        std::int64_t next = 1;
        for (const auto& old : (*chat)["messages"]) next = std::max(next, old.value("id", std::int64_t{0}) + 1);
        m["id"] = next;
      }
      if (!m.contains("date")) m["date"] = now_seconds();
      // A command applied again (its file outlived a kill) is the same message.
      const Json* known = nullptr;
      for (const auto& old : (*chat)["messages"])
        if (old.value("id", std::int64_t{0}) == m.value("id", std::int64_t{0})) known = &old;
      if (known) {
        // Uses the stored message, which may have been edited since, and still goes on to send the
        // update, because the process that first took the command may have ended before its client
        // saw it.
        m = *known;
      } else {
        (*chat)["messages"].push_back(m);
        save_world(s, dir);
      }
      // Not done through deliver_to_ready(), because each client must first have the chat
      // announced if it does not know it yet.
      for (auto& [id, inst] : s.instances) {
        if (inst.closed || !inst.connected || inst.dir != dir || w.value("auth", "") != "ready") continue;
        announce_chat(s, inst, *chat, chat_index(w, chat_id));
        emit(s, inst, {{"@type", "updateNewMessage"}, {"message", message_json(w, *chat, m)}});
      }
      return;
    }
    for (auto& old : (*chat)["messages"]) {
      if (old.value("id", std::int64_t{0}) != m.value("id", std::int64_t{0})) continue;
      // Overwrites just the fields the command names: {"id": 7, "text": "new"} changes the text
      // and keeps the date and sender. An edit of an unknown id falls out of the loop with no
      // effect.
      for (auto it = m.begin(); it != m.end(); ++it) old[it.key()] = it.value();
      if (!m.contains("edit_date")) old["edit_date"] = now_seconds();
      save_world(s, dir);
      std::int64_t message_id = old.value("id", std::int64_t{0}) * kShift;
      // An edit is reported in two updates, first the new content and then the edit date, both
      // with the shifted id.
      deliver_to_ready(s, dir, {{"@type", "updateMessageContent"}, {"chat_id", chat_id}, {"message_id", message_id},
                                {"new_content", content_json(old)}});
      deliver_to_ready(s, dir, {{"@type", "updateMessageEdited"}, {"chat_id", chat_id}, {"message_id", message_id},
                                {"edit_date", old.value("edit_date", std::int64_t{0})}});
      return;
    }
  } else if (name == "revoke_session") {
    w["auth"] = "wait_phone";
    save_world(s, dir);
    for (auto& [id, inst] : s.instances)
      if (!inst.closed && inst.dir == dir) close_instance(s, inst, true);
  } else if (name == "network") {
    bool up = command.value("up", true);
    w["network"] = up;
    save_world(s, dir);
    for (auto& [id, inst] : s.instances) {
      if (inst.closed || inst.dir != dir) continue;
      // What arrives while it is down comes as no update, then or later.
      inst.connected = up;
      // Ends a stretched connecting phase early. Otherwise the worker would still finish it later,
      // sending Ready a second time or marking the client connected while the network is down.
      inst.connect_at.reset();
      emit(s, inst, {{"@type", "updateConnectionState"},
                     {"state", {{"@type", up ? "connectionStateReady" : "connectionStateConnecting"}}}});
      if (!up) continue;
      // Taken out of the instance before the loop, because handle() may close the client or park a
      // request, both of which change that list.
      std::vector<Json> waiting = std::move(inst.parked_for_network);
      inst.parked_for_network.clear();
      for (const auto& request : waiting) handle(s, inst, request, true);
    }
  } else if (name == "faults") {
    // Replaces the whole rule set, so an absent or empty list removes all faults.
    w["faults"] = command.value("faults", Json::array());
    save_world(s, dir);
    load_faults(s, dir);
  }
}

// Reads the control files of each directory in use. The directories are gathered into a set first,
// so that each is visited once even if several clients name it.
void poll_controls(State& s) {
  std::set<std::string> dirs;
  for (const auto& [id, inst] : s.instances)
    if (!inst.closed && !inst.dir.empty()) dirs.insert(inst.dir);
  for (const auto& dir : dirs) {
    fs::path control = utf8_dir(dir) / "fake_control";
    std::error_code ec;
    if (!fs::is_directory(control, ec)) continue;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(control, ec))
      if (entry.path().extension() == ".json") files.push_back(entry.path());
    // Directory iteration has no fixed order, so the files are sorted by path: 001.json is applied
    // before 002.json, and a test can rely on that.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      std::ifstream in(file);
      Json command = Json::parse(in, nullptr, false);
      // Closed before the file is removed below, since Windows may refuse to delete an open file.
      in.close();
      // Under Wine a file just renamed in is now and then read short: it is
      // read again at the next poll rather than dropped with its message.
      if (!command.is_object()) continue;
      // Removed once applied: a process killed in between applies it again
      // at its next start rather than losing it.
      apply_command(s, dir, command);
      fs::remove(file, ec);
    }
  }
}

// Each thread's last answer; two types, so that td_receive and td_execute
// each keep their own.
struct ReceiveBuffer {
  std::string text;
};
struct ExecuteBuffer {
  std::string text;
};

// The only background thread. About every 10 ms it moves due objects to the queue, ends connecting
// phases and applies control files. It sleeps without the mutex, so clients can work in between.
void worker() {
  State& s = state();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard lock(s.mutex);
    auto now = Clock::now();
    while (!s.delayed.empty() && s.delayed.begin()->first <= now) {
      s.ready.push_back(s.delayed.begin()->second);
      s.delayed.erase(s.delayed.begin());
      s.ready_cv.notify_all();
    }
    // Done before the control files are read, so a message command found in this same round
    // already reaches a client that has just become ready.
    for (auto& [id, inst] : s.instances)
      if (!inst.closed && inst.connect_at && *inst.connect_at <= now) finish_connecting(s, inst);
    poll_controls(s);
  }
}

}  // namespace

extern "C" {

// Starts the worker along with the first client; the flag is tested under the mutex, so there is
// only one. The new client stays silent until its first valid request, when td_send() queues the
// opening updates.
__attribute__((visibility("default"))) int td_create_client_id() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.worker_started) {
    s.worker_started = true;
    std::thread(worker).detach();
  }
  int id = s.next_client_id++;
  s.instances[id].id = id;
  log_line("td_create_client_id", nullptr, id);
  return id;
}

// Returns nothing to the caller: answers and errors alike, even those for unreadable input, arrive
// through td_receive().
__attribute__((visibility("default"))) void td_send(int client_id, const char* request) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  Json parsed = Json::parse(request ? request : "", nullptr, false);
  // Logged before any check, so the log also shows refused requests. Text that is not JSON is
  // logged as a string.
  log_line("td_send", parsed.is_discarded() ? Json(request ? request : "") : parsed, client_id);
  auto it = s.instances.find(client_id);
  if (it == s.instances.end()) {
    // A temporary instance, not added to the map, just to give the error the client id that the
    // caller used.
    Instance stray;
    stray.id = client_id;
    Json error = error_json(400, "Invalid TDLib instance specified");
    if (parsed.is_object() && parsed.contains("@extra")) error["@extra"] = parsed["@extra"];
    emit(s, stray, error);
    return;
  }
  Instance& inst = it->second;
  // No "@extra" can be read from such input, so this error goes out through emit() and not
  // answer().
  if (parsed.is_discarded() || !parsed.is_object()) {
    emit(s, inst, error_json(400, "Failed to parse request as JSON object"));
    return;
  }
  if (!parsed.contains("@type")) {
    answer(s, inst, parsed, error_json(400, "Failed to parse JSON object as TDLib request: Can't find field \"@type\""));
    return;
  }
  if (inst.closed) {
    answer(s, inst, parsed, error_json(500, "Request aborted"));
    return;
  }
  // The first valid request, whatever it asks, brings out the opening updates ahead of its own
  // answer.
  if (!inst.started) {
    inst.started = true;
    emit(s, inst, {{"@type", "updateOption"}, {"name", "version"}, {"value", {{"@type", "optionValueString"}, {"value", "1.8.65"}}}});
    emit(s, inst, {{"@type", "updateOption"}, {"name", "commit_hash"}, {"value", {{"@type", "optionValueString"}, {"value", "fake"}}}});
    emit(s, inst, {{"@type", "updateAuthorizationState"}, {"authorization_state", {{"@type", "authorizationStateWaitTdlibParameters"}}}});
  }
  handle(s, inst, parsed);
}

// Takes the next object for whichever client it belongs to, or returns null when the time runs
// out. The wait releases the mutex, so requests and the worker go on meanwhile.
__attribute__((visibility("default"))) const char* td_receive(double timeout) {
  State& s = state();
  // Valid until this thread's next call, as TDLib's is.
  std::string& buffer = zf::platform::per_thread<ReceiveBuffer>().text;
  std::unique_lock lock(s.mutex);
  auto wait = std::chrono::duration<double>(timeout < 0 ? 0 : timeout);
  // The condition is tested before waiting and after each wake-up, so a waiting object is returned
  // at once even with a timeout of 0, and a wake-up whose object another thread took does not
  // return empty-handed.
  if (!s.ready_cv.wait_for(lock, wait, [&] { return !s.ready.empty(); })) return nullptr;
  // Moved into the thread's own buffer because the pointer returned must stay valid after the
  // queue entry is gone and the mutex is released.
  buffer = std::move(s.ready.front());
  s.ready.pop_front();
  return buffer.c_str();
}

// Answers directly, with no client and no use of the shared queue, so it works before
// td_create_client_id(). It knows a handful of methods and refuses the rest, which must go through
// td_send(). The answer carries "@extra" if given, but no "@client_id".
__attribute__((visibility("default"))) const char* td_execute(const char* request) {
  std::string& buffer = zf::platform::per_thread<ExecuteBuffer>().text;
  Json parsed = Json::parse(request ? request : "", nullptr, false);
  log_line("td_execute", parsed.is_discarded() ? Json(request ? request : "") : parsed);
  Json result;
  if (parsed.is_discarded() || !parsed.is_object()) {
    result = error_json(400, "Failed to parse request as JSON object");
  } else {
    std::string method = parsed.value("@type", "");
    if (method == "setLogVerbosityLevel" || method == "setLogStream") {
      result = {{"@type", "ok"}};
    } else if (method == "getLogVerbosityLevel") {
      result = {{"@type", "logVerbosityLevel"}, {"verbosity_level", 5}};
    } else if (method == "getOption" && parsed.value("name", "") == "version") {
      result = {{"@type", "optionValueString"}, {"value", "1.8.65"}};
    } else {
      result = error_json(400, "The method can't be executed synchronously");
    }
    if (parsed.contains("@extra")) result["@extra"] = parsed["@extra"];
  }
  buffer = result.dump();
  return buffer.c_str();
}

}  // extern "C"
