// The dashboard's login: each step opens a client on the session, does one
// thing (send the code, check it, check the password) and closes it, so the
// monitor can take the session between steps. Credentials come from the
// settings, else the environment, else the data directory's .env; the
// account's identity and chats are recorded once the login is complete.
#include "telegram/telegram_auth.h"

#include <random>

#include "platform/env_file.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "storage/chats_store_monitor.h"
#include "storage/settings_store.h"
#include "telegram/account_identity.h"
#include "telegram/chat_records.h"
#include "telegram/telegram_errors.h"
#include "telegram/telegram_session.h"

namespace zf::telegram {

using telegram::AuthState;
using telegram::Client;
using telegram::ErrorKind;
using telegram::TelegramError;

namespace {

// Read afresh for every operation, into a value: these run on the
// dashboard's request threads, where setting the environment is unsafe.
platform::EnvFileValues env_file() { return platform::read_env_file(platform::data_dir() / ".env"); }

// The variable from the environment, else from `.env`, else "".
std::string env(platform::Env& source, const platform::EnvFileValues& file, const std::string& variable) {
  return platform::env_or_file(source, file, variable).value_or("");
}

// The saved value when not empty, else the variable as above.
std::string saved_or_env(platform::Env& source, const std::string& saved, const platform::EnvFileValues& file,
                         const std::string& variable) {
  return saved.empty() ? env(source, file, variable) : saved;
}

std::string new_login_token() {
  std::random_device random;
  std::string token = "zf-login-";
  const char* hex = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) token += hex[random() % 16];
  return token;
}

std::unique_ptr<Client> connected(const AuthOptions& options) {
  auto client = session_client(options);
  client->connect();
  return client;
}

}  // namespace

std::unique_ptr<Client> session_client(const AuthOptions& options) {
  const platform::EnvFileValues file = env_file();
  const storage::Credentials saved = storage::stored_credentials();
  std::optional<std::int64_t> api_id =
      platform::parse_whole_number(saved_or_env(options.env, saved.api_id, file, "TELEGRAM_API_ID"));
  if (!api_id) throw AuthError("O API ID deve conter apenas números.");
  std::string api_hash = platform::trim(saved_or_env(options.env, saved.api_hash, file, "TELEGRAM_API_HASH"));
  if (*api_id == 0 || api_hash.empty()) throw AuthError("Informe o API ID e o API Hash.");
  platform::Env& env = options.env;
  telegram::ClientOptions client_options = telegram::session_options(env, *api_id, api_hash);
  client_options.request_timeout = options.step_timeout;
  return std::make_unique<Client>(env, std::move(client_options));
}

std::string request_login_code(const AuthOptions& options) {
  std::string stored = storage::stored_credentials().phone;
  std::string phone = platform::trim(stored.empty() ? env(options.env, env_file(), "TELEGRAM_PHONE") : stored);
  if (phone.empty()) throw AuthError("O Telegram precisa confirmar esta conta novamente.");
  if (stored.empty()) storage::save_phone(phone);

  auto client = connected(options);
  if (client->is_authorized()) {
    finish_identity(*client);
    client->disconnect();
    return "authorized";
  }
  client->request_code(phone);
  // TDLib keeps the real code hash inside the session; this token only names
  // the pending request.
  storage::save_login_token(new_login_token());
  client->disconnect();
  return "code";
}

std::string confirm_login_code(const std::string& code, const AuthOptions& options) {
  auto client = connected(options);
  AuthState state = client->auth_state();
  if (state == AuthState::kWaitPassword) return "password";
  if (state == AuthState::kWaitPhoneNumber)  // TDLib dropped the pending login
    throw AuthError("O código expirou. Solicite um novo código.");
  if (state != AuthState::kReady) {
    try {
      if (client->sign_in_code(platform::trim(code)) == AuthState::kWaitPassword) return "password";
    } catch (const TelegramError& error) {
      if (error.kind() == ErrorKind::kPhoneCodeInvalid) throw AuthError("Código incorreto. Confira e tente novamente.");
      if (error.kind() == ErrorKind::kPhoneCodeExpired) throw AuthError("O código expirou. Solicite um novo código.");
      throw;
    }
  }
  finish_identity(*client);
  client->disconnect();
  return "complete";
}

void confirm_password(const std::string& password, const AuthOptions& options) {
  auto client = connected(options);
  if (client->auth_state() != AuthState::kReady) client->sign_in_password(password);
  finish_identity(*client);
  client->disconnect();
}

void finish_identity(Client& client) {
  telegram::Account account = client.me();
  storage::record_account({std::to_string(account.id), telegram::login_account_handle(account)});
  storage::mark_onboarding_completed();
  sync_groups(client);
}

int sync_groups(Client& client) {
  // Listed first, then written in one transaction: a listing that fails
  // part-way writes nothing, and no write lock waits on the network.
  const std::vector<storage::ChatRecord> chats = telegram::chat_records(client.all_dialogs());
  storage::upsert_chats(chats);
  return static_cast<int>(chats.size());
}

int refresh_groups(const AuthOptions& options) {
  auto client = connected(options);
  if (!client->is_authorized()) throw AuthError("Sua conta precisa ser conectada novamente.");
  int count = sync_groups(*client);
  client->disconnect();
  return count;
}

std::string test_connection(const AuthOptions& options) {
  auto client = connected(options);
  if (!client->is_authorized()) throw AuthError("Sua conta precisa ser conectada novamente.");
  // TDLib reports a stored login as ready without asking the server; one
  // call that needs the server shows whether it still stands.
  client->call({{"@type", "getAccountTtl"}});
  std::optional<telegram::Account> account = client->who_am_i();
  if (!account) throw AuthError("O Telegram não confirmou a conta conectada.");
  client->disconnect();
  if (account->username && !account->username->empty()) return "@" + *account->username;
  return "sua conta";
}

}  // namespace zf::telegram
