#include "dashboard/friendly_error.h"

#include <algorithm>
#include <system_error>

#include "alerts/telegram_bot_api.h"
#include "dashboard/http_util.h"
#include "platform/network_error.h"
#include "platform/text.h"
#include "system/update_http.h"
#include "telegram/telegram_errors.h"

namespace zf::dashboard {

namespace {

using telegram::ErrorKind;

// A null result means that the kind has no fixed sentence and the caller must go on looking. Flood
// waits and timeouts end here: the first needs a number in its text, the second is handled as a
// network failure.
const char* typed_answer(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kPhoneCodeInvalid:
      return "Código incorreto. Confira o código enviado pelo Telegram e tente novamente.";
    case ErrorKind::kPhoneCodeExpired: return "O código expirou. Solicite um novo código e tente novamente.";
    case ErrorKind::kPasswordHashInvalid:
      return "A senha de verificação em duas etapas está incorreta. Confira sua senha do Telegram e tente "
             "novamente.";
    case ErrorKind::kPhoneNumberInvalid: return "Confira o telefone, incluindo +55 e o DDD, e tente novamente.";
    case ErrorKind::kApiIdInvalid:
      return "Não conseguimos validar os códigos do Telegram. Confira o API ID e o API Hash e tente novamente.";
    case ErrorKind::kSessionRevoked: return "Sua conexão com o Telegram foi encerrada. Conecte a conta novamente.";
    case ErrorKind::kAuthKeyUnregistered: return "Sua conexão com o Telegram expirou. Conecte a conta novamente.";
    default: return nullptr;
  }
}

// A connection error with another cause gives false here and is left to the later tests.
bool is_tls_failure(const std::exception& error) {
  const auto* connection = dynamic_cast<const alerts::ConnectionError*>(&error);
  if (!connection) return false;
  auto kind = connection->cause().kind;
  return kind == alerts::ConnectionCause::Kind::kCertificate || kind == alerts::ConnectionCause::Kind::kTls;
}

bool is_network_failure(const std::exception& error) {
  if (dynamic_cast<const alerts::NetworkFailure*>(&error)) return true;
  if (dynamic_cast<const system::RequestFailed*>(&error)) return true;
  if (const auto* telegram = dynamic_cast<const telegram::TelegramError*>(&error))
    return telegram->kind() == ErrorKind::kTimeout;
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
    // The system's own numbers (Winsock's on Windows) are told apart by the
    // platform; the portable ones by their condition.
    const std::error_code& code = system->code();
    if (code.category() == std::system_category())
      return platform::network_error_kind(code.value()) != platform::NetworkErrorKind::kOther;
    if (code.category() == std::generic_category())
      return code == std::errc::connection_refused || code == std::errc::connection_reset ||
             code == std::errc::connection_aborted || code == std::errc::broken_pipe || code == std::errc::timed_out;
  }
  return false;
}

// True when at least one part occurs. The comparison is case-sensitive, so callers pass lowercased
// text and lowercase parts.
bool contains(const std::string& text, std::initializer_list<const char*> parts) {
  return std::any_of(parts.begin(), parts.end(), [&](const char* part) { return text.find(part) != std::string::npos; });
}

}  // namespace

std::string friendly_error(const std::exception& error) {
  if (const auto* telegram = dynamic_cast<const telegram::TelegramError*>(&error)) {
    if (const char* answer = typed_answer(telegram->kind())) return answer;
    if (telegram->kind() == ErrorKind::kFloodWait) {
      // Never announces a wait below one second: a stored 0 is shown as 1, while 30 stays 30.
      int seconds = std::max(1, telegram->retry_after_seconds());
      return "O Telegram limitou as tentativas. Aguarde " + std::to_string(seconds) +
             " segundos antes de tentar novamente.";
    }
  }
  // Tested before the network failures, so an error that fits both gets the advice about date and
  // time rather than about the internet.
  if (is_tls_failure(error))
    return "Não foi possível estabelecer uma conexão segura com o Telegram. Confira a data e a hora do computador; se "
           "continuar, procure o suporte.";
  if (is_network_failure(error)) return "Não conseguimos conectar ao Telegram. Confira sua internet e tente novamente.";

  std::string message = platform::trim(error.what());
  struct Known {
    const char* message;
    const char* answer;
  };
  static constexpr Known kKnown[] = {
      {"Código incorreto. Confira e tente novamente.",
       "Código incorreto. Confira o código enviado pelo Telegram e tente novamente."},
      {"O código expirou. Solicite um novo código.", "O código expirou. Solicite um novo código e tente novamente."},
      {"O Telegram precisa confirmar esta conta novamente.", "Conecte sua conta do Telegram novamente para continuar."},
      {"O Telegram não confirmou a conta conectada.",
       "Não conseguimos confirmar sua conta do Telegram. Conecte a conta novamente."},
  };
  // The whole trimmed message must be equal, including case and accents; a message with one more
  // word falls through to the fragment search.
  for (const auto& known : kKnown)
    if (message == known.message) return known.answer;

  // ASCII lower case: the substrings looked for are ASCII.
  std::string lower = platform::ascii_lower(message);
  if (contains(lower, {"api_id", "api id", "api hash"}))
    return "Não conseguimos validar os códigos do Telegram. Confira os dois campos e tente novamente.";
  // Order decides when fragments overlap: "phone connection timed out" stops here and gets the
  // telephone sentence, not the timeout one below.
  if (contains(lower, {"phone", "telefone"})) return "Confira o telefone, incluindo +55 e o DDD.";
  if (contains(lower, {"timeout", "timed out", "connection"}))
    return "O Telegram demorou para responder. Confira sua internet e tente novamente.";
  if (contains(lower, {"unauthorized", "conectada novamente"}))
    return "Sua conexão com o Telegram expirou. Conecte a conta novamente.";
  return "Não foi possível concluir esta ação. Tente novamente; se continuar, procure o suporte.";
}

}  // namespace zf::dashboard
