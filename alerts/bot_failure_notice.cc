// A failed bot step is shown to a person who will photograph it for support,
// so the notice is fixed Portuguese text chosen by category, never the
// failure's own text (which could hold the token or the address). The
// category follows a fixed precedence: a status or Bot API code first, then
// the connection's cause (certificate, TLS, time-out, name, refusal), then a
// body that is not JSON, then anything else invalid, then the network at
// large. The notice and the log record share a random id, so support can
// find the record; it holds no text from outside either, only the stage, the
// category and numbers (errno, Windows error, certificate verification
// code). The record is one JSON line written in one append, so processes
// logging at once never interleave; a log that cannot be written costs only
// the record.
#include "alerts/bot_failure_notice.h"

#include <openssl/rand.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "alerts/bot_answer.h"
#include "alerts/bot_transport.h"
#include "platform/append_file.h"
#include "platform/env.h"
#include "platform/json_text.h"
#include "platform/paths.h"
#include "platform/release.h"
#include "platform/text.h"
#include "platform/time_text.h"

namespace zf::alerts {

namespace {

constexpr const char* kLogName = "zelor_fenwa_bot_error.log";

struct Classification {
  std::string category;
  std::string message;
};

std::string message_for_code(std::int64_t code) {
  switch (code) {
    case 401: return "O Telegram recusou o token atual.";
    case 403:
      return "O bot não tem permissão para enviar. Abra seu bot no Telegram e toque em Iniciar; confira se ele "
             "está bloqueado.";
    case 404:
      return "O endereço do bot não foi encontrado. Confira se colou somente o token completo e atual do "
             "BotFather, sem URL ou prefixo bot. Não é necessário enviar /windows.";
    case 400: return "O Telegram recusou os dados da solicitação ou o destinatário.";
    case 409: return "Há conflito na leitura de mensagens do bot.";
    case 429: return "O Telegram limitou as tentativas. Aguarde antes de tentar novamente.";
    default: return "O Telegram recusou a solicitação.";
  }
}

struct Cause {
  std::optional<ConnectionCause::Kind> kind;  // set for a connection failure's cause
  bool timeout = false;
  std::optional<int> error_number;
  std::optional<int> windows_error;
  std::optional<int> verify_code;
};

Cause cause_of(const std::exception& failure) {
  Cause cause;
  if (const auto* connection = dynamic_cast<const ConnectionError*>(&failure)) {
    const ConnectionCause& c = connection->cause();
    cause.kind = c.kind;
    cause.timeout = c.kind == ConnectionCause::Kind::kTimeout;
    cause.error_number = c.error_number;
    cause.windows_error = c.windows_error;
    cause.verify_code = c.verify_code;
  } else if (dynamic_cast<const TimeoutError*>(&failure)) {
    cause.timeout = true;
  } else if (const auto* other = dynamic_cast<const OtherNetworkError*>(&failure)) {
    cause.error_number = other->error_number();
    cause.windows_error = other->windows_error();
  }
  return cause;
}

Classification classify(const std::exception& failure, const Cause& cause) {
  std::optional<std::int64_t> code;
  if (const auto* status = dynamic_cast<const HttpStatusError*>(&failure)) code = status->status();
  if (const auto* refused = dynamic_cast<const BotAPIError*>(&failure)) code = refused->code();
  using Kind = ConnectionCause::Kind;
  if (code) return {"HTTP-" + std::to_string(*code), message_for_code(*code)};
  if (cause.kind == Kind::kCertificate)
    return {"TLS-CERTIFICADO", "O aplicativo não conseguiu validar o certificado HTTPS do Telegram."};
  if (cause.kind == Kind::kTls) return {"TLS", "Falha na conexão segura HTTPS com o Telegram."};
  if (cause.timeout) return {"TIMEOUT", "O Telegram não respondeu dentro do prazo."};
  if (cause.kind == Kind::kNameResolution)
    return {"DNS", "O aplicativo não conseguiu localizar o endereço do Telegram."};
  if (cause.kind == Kind::kRefused) return {"CONEXAO-RECUSADA", "A conexão com o Telegram foi recusada."};
  if (dynamic_cast<const JsonDecodeError*>(&failure) || dynamic_cast<const nlohmann::json::parse_error*>(&failure))
    return {"RESPOSTA-JSON", "A resposta recebida não é um JSON válido da API do Telegram."};
  if (dynamic_cast<const std::invalid_argument*>(&failure) || dynamic_cast<const std::out_of_range*>(&failure) ||
      dynamic_cast<const nlohmann::json::type_error*>(&failure) ||
      dynamic_cast<const nlohmann::json::out_of_range*>(&failure))
    return {"RESPOSTA-INVALIDA",
            "O aplicativo recebeu dados inesperados ou não conseguiu preparar a solicitação."};
  return {"REDE", "Falha de comunicação com o Telegram."};
}

std::string diagnostic_id() {
  unsigned char bytes[4];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes");
  return "BOT-" + platform::hex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// The record's one line, without its line end.
std::string record_line(std::chrono::system_clock::time_point at, std::string_view stage, const std::string& id,
                        const Classification& chosen, const Cause& cause) {
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["date"] = platform::iso_utc(at, platform::Fraction::kMicros);
  record["version"] = platform::app_version();
  record["id"] = id;
  record["stage"] = std::string(stage);
  record["category"] = chosen.category;
  if (cause.error_number) record["errno"] = *cause.error_number;
  if (cause.windows_error) record["winerror"] = *cause.windows_error;
  if (cause.verify_code) record["verify_code"] = *cause.verify_code;
  return platform::dump(record, {.spaced = true, .ascii = false});
}

std::string notice(platform::Env& env, std::string_view stage, const std::exception& failure,
                   const std::function<std::filesystem::path()>& log_dir) {
  Cause cause = cause_of(failure);
  Classification chosen = classify(failure, cause);
  std::string id = diagnostic_id();
  try {
    platform::append_line(log_dir() / kLogName, record_line(env.wall_now(), stage, id, chosen, cause));
  } catch (const std::exception&) {
    // The notice matters more than its record.
  }
  return "Falha em " + std::string(stage) + ": " + chosen.message + " Diagnóstico: " + id + " / " +
         chosen.category + ". Envie uma foto desta mensagem ao suporte, sem o token.";
}

}  // namespace

std::string bot_failure_notice(platform::Env& env, std::string_view stage, const std::exception& failure) {
  return notice(env, stage, failure, [] { return platform::data_dir(); });
}

std::string bot_failure_notice(platform::Env& env, std::string_view stage, const std::exception& failure,
                               const std::filesystem::path& log_dir) {
  return notice(env, stage, failure, [&] { return log_dir; });
}

}  // namespace zf::alerts
