#include "telegram/td_objects.h"

namespace zf::telegram {

namespace {

const Json& null_json() {
  static const Json null;
  return null;
}

// The member when `object` is an object holding it, else null.
const Json& member(const Json& object, const char* name) {
  if (!object.is_object()) return null_json();
  auto it = object.find(name);
  return it == object.end() ? null_json() : *it;
}

std::string string_field(const Json& object, const char* name) {
  const Json& value = member(object, name);
  return value.is_string() ? value.get<std::string>() : std::string();
}

bool bool_field(const Json& object, const char* name) {
  const Json& value = member(object, name);
  return value.is_boolean() && value.get<bool>();
}

std::optional<std::string> non_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> content_text(const Json& content) {
  std::string type = string_field(content, "@type");
  const Json& formatted = member(content, type == "messageText" ? "text" : "caption");
  if (!formatted.is_object()) return std::nullopt;
  std::string text = string_field(formatted, "text");
  if (text.empty() && type != "messageText") return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::int64_t> Message::server_id() const {
  if (id <= 0 || (id & ((1 << 20) - 1)) != 0) return std::nullopt;
  return id >> 20;
}

std::int64_t int_field(const Json& object, const char* name) {
  const Json& value = member(object, name);
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_string()) {
    try {
      return std::stoll(value.get<std::string>());
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

AuthState auth_state_from(const Json& state) {
  const std::string type = string_field(state, "@type");
  if (type == "authorizationStateWaitTdlibParameters") return AuthState::kWaitParameters;
  if (type == "authorizationStateWaitPhoneNumber") return AuthState::kWaitPhoneNumber;
  if (type == "authorizationStateWaitCode") return AuthState::kWaitCode;
  if (type == "authorizationStateWaitPassword") return AuthState::kWaitPassword;
  if (type == "authorizationStateReady") return AuthState::kReady;
  if (type == "authorizationStateLoggingOut") return AuthState::kLoggingOut;
  if (type == "authorizationStateClosing") return AuthState::kClosing;
  if (type == "authorizationStateClosed") return AuthState::kClosed;
  return AuthState::kWaitOther;
}

bool connection_ready_from(const Json& state) { return string_field(state, "@type") == "connectionStateReady"; }

std::optional<std::string> primary_username(const Json& object) {
  const Json& active = member(member(object, "usernames"), "active_usernames");
  if (!active.is_array() || active.empty() || !active[0].is_string()) return std::nullopt;
  return non_empty(active[0].get<std::string>());
}

Message message_from_td(const Json& message) {
  Message m;
  m.chat_id = int_field(message, "chat_id");
  m.id = int_field(message, "id");
  m.date = int_field(message, "date");
  m.edit_date = int_field(message, "edit_date");
  m.is_outgoing = bool_field(message, "is_outgoing");
  m.is_pending = message.is_object() && message.contains("sending_state");
  if (const Json& content = member(message, "content"); content.is_object()) m.text = content_text(content);
  const Json& sender = member(message, "sender_id");
  std::string type = string_field(sender, "@type");
  if (type == "messageSenderUser") {
    m.sender_kind = Message::SenderKind::kUser;
    m.sender_id = int_field(sender, "user_id");
  } else if (type == "messageSenderChat") {
    m.sender_kind = Message::SenderKind::kChat;
    m.sender_id = int_field(sender, "chat_id");
  }
  return m;
}

Dialog dialog_from_chat(const Json& chat) {
  Dialog dialog;
  dialog.id = int_field(chat, "id");
  dialog.title = string_field(chat, "title");
  const Json& type = member(chat, "type");
  std::string kind = string_field(type, "@type");
  if (kind == "chatTypeBasicGroup") dialog.type = ChatType::kBasicGroup;
  else if (kind == "chatTypeSupergroup") dialog.type = bool_field(type, "is_channel") ? ChatType::kChannel : ChatType::kSupergroup;
  else if (kind == "chatTypeSecret") dialog.type = ChatType::kSecret;
  else dialog.type = ChatType::kPrivate;
  return dialog;
}

std::optional<std::int64_t> chat_supergroup_id(const Json& chat) {
  const Json& type = member(chat, "type");
  if (string_field(type, "@type") != "chatTypeSupergroup") return std::nullopt;
  return int_field(type, "supergroup_id");
}

std::optional<std::int64_t> chat_user_id(const Json& chat) {
  const Json& type = member(chat, "type");
  if (string_field(type, "@type") != "chatTypePrivate") return std::nullopt;
  return int_field(type, "user_id");
}

MessageChat message_chat_from(const Json& chat) {
  MessageChat result;
  result.title = non_empty(string_field(chat, "title"));
  return result;
}

MessageSender sender_from_user(const Json& user) {
  MessageSender sender;
  sender.first_name = non_empty(string_field(user, "first_name"));
  sender.last_name = non_empty(string_field(user, "last_name"));
  return sender;
}

MessageSender sender_from_chat(const Json& chat) {
  MessageSender sender;
  sender.title = non_empty(string_field(chat, "title"));
  return sender;
}

Account account_from_user(const Json& user) {
  Account account;
  account.id = int_field(user, "id");
  account.first_name = string_field(user, "first_name");
  account.last_name = string_field(user, "last_name");
  account.username = primary_username(user);
  account.phone = non_empty(string_field(user, "phone_number"));
  return account;
}

}  // namespace zf::telegram
