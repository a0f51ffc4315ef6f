// TDLib's JSON objects read into our own types: pure functions, no client,
// no clock. A missing or mistyped member reads as absent (or zero), never as
// a failure: what TDLib adds or leaves out in a version must not stop the
// monitor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "telegram/td_client.h"

namespace zf::telegram {

enum class AuthState {
  kUnknown,
  kWaitParameters,
  kWaitPhoneNumber,
  kWaitCode,
  kWaitPassword,
  kWaitOther,  // e-mail, registration, purchase: steps we cannot complete
  kReady,
  kLoggingOut,
  kClosing,
  kClosed,
};

enum class ChatList { kMain, kArchive };

enum class ChatType { kPrivate, kSecret, kBasicGroup, kSupergroup, kChannel };

struct Dialog {
  std::int64_t id = 0;  // TDLib's chat id, already the marked form
  std::string title;
  ChatType type = ChatType::kPrivate;
  std::optional<std::string> username;  // public username without "@"
  bool archived = false;                // came from the archive list

  // A one-to-one chat with a person or a bot.
  bool is_user() const { return type == ChatType::kPrivate || type == ChatType::kSecret; }
  // A basic group or a supergroup, as opposed to a broadcast channel.
  bool is_group() const { return type == ChatType::kBasicGroup || type == ChatType::kSupergroup; }
};

struct Account {
  std::int64_t id = 0;
  std::string first_name;
  std::string last_name;
  std::optional<std::string> username;  // the primary active username
  std::optional<std::string> phone;     // digits only, as TDLib gives it
};

struct Message {
  enum class SenderKind { kNone, kUser, kChat };

  std::int64_t chat_id = 0;
  std::int64_t id = 0;  // TDLib's id: the server's number shifted by 20 bits
  std::optional<std::string> text;  // plain text or media caption
  std::int64_t date = 0;            // Unix seconds of the first sending
  std::int64_t edit_date = 0;       // 0 when never edited
  SenderKind sender_kind = SenderKind::kNone;
  std::int64_t sender_id = 0;
  bool is_outgoing = false;
  bool is_pending = false;  // still being sent by this client (temporary id)

  // The server's message number (what links carry), absent for local and
  // temporary messages.
  std::optional<std::int64_t> server_id() const;
};

struct MessageChat {
  std::optional<std::string> title;
  std::optional<std::string> username;
};

struct MessageSender {
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  std::optional<std::string> title;  // a chat posting in its own name
};

// A whole-number member, given as a number or as a decimal string (TDLib's
// 64-bit values); 0 when missing or unreadable.
std::int64_t int_field(const Json& object, const char* name);

// An `authorizationState*` object; kWaitOther for a state we do not know.
AuthState auth_state_from(const Json& state);
// Whether a `connectionState*` object is connectionStateReady.
bool connection_ready_from(const Json& state);

// The first active username of a user or supergroup, absent when it has none.
std::optional<std::string> primary_username(const Json& object);

// Turns one TDLib `message` object into a Message.
Message message_from_td(const Json& message);

// A `chat`: its id, title and type. The username of a supergroup or channel
// is the supergroup's own (chat_supergroup_id), looked up by the client.
Dialog dialog_from_chat(const Json& chat);
std::optional<std::int64_t> chat_supergroup_id(const Json& chat);
// The user of a private chat.
std::optional<std::int64_t> chat_user_id(const Json& chat);
// The chat's title, absent when empty; the username is looked up apart.
MessageChat message_chat_from(const Json& chat);

// The names of a message's sender: a `user`, or a `chat` posting in its own
// name. Empty names read as absent.
MessageSender sender_from_user(const Json& user);
MessageSender sender_from_chat(const Json& chat);

// A `user` (getMe's answer) as the logged-in account.
Account account_from_user(const Json& user);

}  // namespace zf::telegram
