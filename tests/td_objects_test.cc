// TDLib's JSON objects read into our types: well-formed objects as TDLib
// sends them, and objects with members missing or of the wrong type, which
// read as absent instead of failing.
#include <gtest/gtest.h>

#include "telegram/td_objects.h"

namespace zf::telegram {
namespace {

// Literal JSON text goes through this helper into one of the td_objects.h readers, and the result
// is compared with an expected value, mostly row by row from a table. The parse itself has to
// succeed, because the malformed rows are valid JSON with the wrong shape, not broken syntax. Bad
// input is expected to come back as zero, an empty optional or a fallback enumerator, and an
// exception would fail the test. Rows don't depend on one another, so a case can be added or moved
// freely.
Json parse(const char* text) { return Json::parse(text); }

// A decimal string is accepted up to the int64 limit: "9223372036854775807" is read exactly, while
// the twenty-digit "99999999999999999999" gives 0 and isn't clamped. 1.5 is not truncated to 1,
// nor does true count as 1. The last two rows have a root that is no object, which must also give
// 0. Callers therefore can't tell a missing member from a real 0.
TEST(TdObjects, WholeNumbersFromNumbersOrDecimalStringsElseZero) {
  struct Case {
    const char* object;
    std::int64_t expected;
  } cases[] = {
      {R"({"v": 42})", 42},
      {R"({"v": -1001000000001})", -1001000000001},
      {R"({"v": "9223372036854775807"})", 9223372036854775807},
      {R"({"v": "-5"})", -5},
      {R"({"v": "doze"})", 0},
      {R"({"v": "99999999999999999999"})", 0},
      {R"({"v": 1.5})", 0},
      {R"({"v": true})", 0},
      {R"({"v": null})", 0},
      {R"({"w": 1})", 0},
      {R"([1, 2])", 0},
      {R"("v")", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(int_field(parse(c.object), "v"), c.expected) << c.object;
}

// A state without its own enumerator, such as the e-mail address one, falls to kWaitOther, and so
// do a numeric @type, a missing one and a null root. An unreadable state thus never passes for
// kReady or kClosed.
TEST(TdObjects, AuthorizationAndConnectionStates) {
  struct Case {
    const char* state;
    AuthState expected;
  } cases[] = {
      {R"({"@type": "authorizationStateWaitTdlibParameters"})", AuthState::kWaitParameters},
      {R"({"@type": "authorizationStateWaitPhoneNumber"})", AuthState::kWaitPhoneNumber},
      {R"({"@type": "authorizationStateWaitCode", "code_info": {}})", AuthState::kWaitCode},
      {R"({"@type": "authorizationStateWaitPassword"})", AuthState::kWaitPassword},
      {R"({"@type": "authorizationStateReady"})", AuthState::kReady},
      {R"({"@type": "authorizationStateLoggingOut"})", AuthState::kLoggingOut},
      {R"({"@type": "authorizationStateClosing"})", AuthState::kClosing},
      {R"({"@type": "authorizationStateClosed"})", AuthState::kClosed},
      {R"({"@type": "authorizationStateWaitEmailAddress"})", AuthState::kWaitOther},
      {R"({"@type": 7})", AuthState::kWaitOther},
      {R"({})", AuthState::kWaitOther},
      {R"(null)", AuthState::kWaitOther},
  };
  for (const auto& c : cases) EXPECT_EQ(auth_state_from(parse(c.state)), c.expected) << c.state;

  // Only an object whose @type is connectionStateReady counts as ready; the same word as a bare
  // JSON string does not.
  EXPECT_TRUE(connection_ready_from(parse(R"({"@type": "connectionStateReady"})")));
  for (const char* other : {R"({"@type": "connectionStateUpdating"})", R"({"@type": "connectionStateConnecting"})",
                            R"({"@type": null})", R"({})", R"("connectionStateReady")"})
    EXPECT_FALSE(connection_ready_from(parse(other))) << other;
}

// The sender's @type alone sets the kind: a messageSenderUser with an unreadable user_id stays
// kUser with id 0, whereas an unknown type gives kNone and its user_id of 9 is dropped.
TEST(TdObjects, MessagesTextCaptionSenderAndState) {
  struct Case {
    const char* name;
    const char* message;
    // Filled by position: chat id, message id, text, date, edit date, sender kind, sender id,
    // outgoing, pending. Chat id and message id are both integers side by side, so swapping them
    // still compiles. The {} of the last row expects exactly a default-built Message.
    Message expected;
  } cases[] = {
      {"text from a user",
       R"({"id": 41943040, "chat_id": -1001000000001, "date": 1700000000, "edit_date": 1700000100,
           "is_outgoing": true, "sender_id": {"@type": "messageSenderUser", "user_id": 501},
           "content": {"@type": "messageText", "text": {"@type": "formattedText", "text": "um BUG"}}})",
       {-1001000000001, 40LL << 20, "um BUG", 1700000000, 1700000100, Message::SenderKind::kUser, 501, true, false}},
      {"caption from a channel posting as itself",
       R"({"id": 1048576, "chat_id": -1002, "date": 5,
           "sender_id": {"@type": "messageSenderChat", "chat_id": -1002},
           "content": {"@type": "messagePhoto", "caption": {"text": "foto"}}})",
       {-1002, 1LL << 20, "foto", 5, 0, Message::SenderKind::kChat, -1002, false, false}},
      {"empty text is a text, empty caption none",
       R"({"content": {"@type": "messageText", "text": {"text": ""}}})",
       {0, 0, "", 0, 0, Message::SenderKind::kNone, 0, false, false}},
      {"media without a caption",
       R"({"content": {"@type": "messageSticker", "caption": {"text": ""}}})",
       {0, 0, std::nullopt, 0, 0, Message::SenderKind::kNone, 0, false, false}},
      {"still being sent",
       R"({"id": 7, "sending_state": {"@type": "messageSendingStatePending"}})",
       {0, 7, std::nullopt, 0, 0, Message::SenderKind::kNone, 0, false, true}},
      {"ids as strings",
       R"({"id": "2097152", "chat_id": "-1003", "date": "9"})",
       {-1003, 2LL << 20, std::nullopt, 9, 0, Message::SenderKind::kNone, 0, false, false}},
      {"wrong types read as absent",
       R"({"id": [], "chat_id": {}, "is_outgoing": "yes", "content": {"@type": "messageText", "text": "plain"},
           "sender_id": {"@type": "messageSenderUser", "user_id": "x"}})",
       {0, 0, std::nullopt, 0, 0, Message::SenderKind::kUser, 0, false, false}},
      {"content and sender not objects",
       R"({"content": "messageText", "sender_id": 501})",
       {0, 0, std::nullopt, 0, 0, Message::SenderKind::kNone, 0, false, false}},
      {"unknown sender type", R"({"sender_id": {"@type": "messageSenderBot", "user_id": 9}})",
       {0, 0, std::nullopt, 0, 0, Message::SenderKind::kNone, 0, false, false}},
      {"not an object", R"([1])", {}},
  };
  for (const auto& c : cases) {
    // The expectations below don't print their row, so the trace is what names the failing case.
    SCOPED_TRACE(c.name);
    Message m = message_from_td(parse(c.message));
    EXPECT_EQ(m.chat_id, c.expected.chat_id);
    EXPECT_EQ(m.id, c.expected.id);
    // Compared as an optional: an empty messageText must yield "", but an empty caption must yield
    // no text at all.
    EXPECT_EQ(m.text, c.expected.text);
    EXPECT_EQ(m.date, c.expected.date);
    EXPECT_EQ(m.edit_date, c.expected.edit_date);
    EXPECT_EQ(m.sender_kind, c.expected.sender_kind);
    EXPECT_EQ(m.sender_id, c.expected.sender_id);
    EXPECT_EQ(m.is_outgoing, c.expected.is_outgoing);
    EXPECT_EQ(m.is_pending, c.expected.is_pending);
  }
}

// A server id is a positive multiple of 2^20, and the number is the id divided by that: 41943040
// gives 40. One more, 41943041, has low bits set and gives nothing. -(1 << 20) is a multiple too,
// so the sign needs its own check.
TEST(TdObjects, ServerNumberOnlyForServerIds) {
  struct Case {
    std::int64_t id;
    std::optional<std::int64_t> expected;
  } cases[] = {{40LL << 20, 40}, {1LL << 20, 1}, {(40LL << 20) + 1, std::nullopt}, {0, std::nullopt}, {-(1LL << 20), std::nullopt}};
  for (const auto& c : cases) {
    Message m;
    m.id = c.id;
    EXPECT_EQ(m.server_id(), c.expected) << c.id;
  }
}

// A missing type, or one that is a plain string, falls back to kPrivate but yields no user id. An
// is_channel of "yes" is not true, so that chat stays a kSupergroup.
TEST(TdObjects, ChatsTheirTypeTitleAndWhereTheirUsernameLives) {
  struct Case {
    const char* chat;
    ChatType type;
    std::optional<std::string> title;
    // The chat type decides whether an id is present, not the member: a supergroup without
    // supergroup_id gives 0 instead of nothing, and a secret chat gives no user although it
    // carries user_id 501.
    std::optional<std::int64_t> supergroup, user;
  } cases[] = {
      {R"({"id": -1001, "title": "Devs", "type": {"@type": "chatTypeSupergroup", "supergroup_id": 1001, "is_channel": false}})",
       ChatType::kSupergroup, "Devs", 1001, std::nullopt},
      {R"({"id": -1002, "title": "Avisos", "type": {"@type": "chatTypeSupergroup", "supergroup_id": "1002", "is_channel": true}})",
       ChatType::kChannel, "Avisos", 1002, std::nullopt},
      {R"({"id": -5, "title": "Família", "type": {"@type": "chatTypeBasicGroup", "basic_group_id": 5}})",
       ChatType::kBasicGroup, "Família", std::nullopt, std::nullopt},
      {R"({"id": 501, "title": "Bruno", "type": {"@type": "chatTypePrivate", "user_id": 501}})", ChatType::kPrivate,
       "Bruno", std::nullopt, 501},
      {R"({"id": 9, "title": "", "type": {"@type": "chatTypeSecret", "user_id": 501}})", ChatType::kSecret,
       std::nullopt, std::nullopt, std::nullopt},
      {R"({"id": 8, "title": 3})", ChatType::kPrivate, std::nullopt, std::nullopt, std::nullopt},
      {R"({"id": 7, "type": "chatTypeSupergroup"})", ChatType::kPrivate, std::nullopt, std::nullopt, std::nullopt},
      {R"({"id": 6, "type": {"@type": "chatTypeSupergroup", "is_channel": "yes"}})", ChatType::kSupergroup,
       std::nullopt, 0, std::nullopt},
      {R"(null)", ChatType::kPrivate, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chat);
    Json chat = parse(c.chat);
    Dialog dialog = dialog_from_chat(chat);
    EXPECT_EQ(dialog.id, int_field(chat, "id"));
    EXPECT_EQ(dialog.type, c.type);
    // Dialog turns an absent title into "", while message_chat_from below keeps it absent; one
    // column serves both through value_or.
    EXPECT_EQ(dialog.title, c.title.value_or(""));
    // The chat object yields no username; primary_username reads that from an object with a
    // usernames member.
    EXPECT_FALSE(dialog.username.has_value());
    EXPECT_EQ(message_chat_from(chat).title, c.title);
    EXPECT_EQ(chat_supergroup_id(chat), c.supergroup);
    EXPECT_EQ(chat_user_id(chat), c.user);
  }
}

// The first active username wins, so "ana2" is ignored. An empty or non-string first entry counts
// as no username.
TEST(TdObjects, UsernamesSendersAndTheAccount) {
  struct Case {
    const char* object;
    std::optional<std::string> username;
  } usernames[] = {
      {R"({"usernames": {"active_usernames": ["analima", "ana2"]}})", "analima"},
      {R"({"usernames": {"active_usernames": []}})", std::nullopt},
      {R"({"usernames": {"active_usernames": [""]}})", std::nullopt},
      {R"({"usernames": {"active_usernames": [7]}})", std::nullopt},
      {R"({"usernames": {"active_usernames": "analima"}})", std::nullopt},
      {R"({"usernames": null})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : usernames) EXPECT_EQ(primary_username(parse(c.object)), c.username) << c.object;

  // An empty last name reads as absent, and a user never fills title, which sender_from_chat sets
  // below.
  MessageSender user = sender_from_user(parse(R"({"first_name": "Bruno", "last_name": ""})"));
  EXPECT_EQ(user.first_name, "Bruno");
  EXPECT_FALSE(user.last_name.has_value());
  EXPECT_FALSE(user.title.has_value());
  MessageSender odd = sender_from_user(parse(R"({"first_name": 1, "last_name": ["x"]})"));
  EXPECT_FALSE(odd.first_name || odd.last_name || odd.title);
  EXPECT_EQ(sender_from_chat(parse(R"({"title": "Avisos"})")).title, "Avisos");
  EXPECT_FALSE(sender_from_chat(parse(R"({"title": ""})")).title.has_value());

  Account me = account_from_user(parse(R"({"id": 700100200, "first_name": "Ana", "last_name": "Lima",
      "usernames": {"active_usernames": ["analima"]}, "phone_number": "5511987654321"})"));
  EXPECT_EQ(me.id, 700100200);
  EXPECT_EQ(me.first_name, "Ana");
  EXPECT_EQ(me.last_name, "Lima");
  EXPECT_EQ(me.username, "analima");
  EXPECT_EQ(me.phone, "5511987654321");
  // The id may arrive as a string here too. A missing first name becomes "", but an empty phone
  // number becomes absent.
  Account bare = account_from_user(parse(R"({"id": "1", "phone_number": ""})"));
  EXPECT_EQ(bare.id, 1);
  EXPECT_EQ(bare.first_name, "");
  EXPECT_FALSE(bare.username || bare.phone);
}

}  // namespace
}  // namespace zf::telegram
