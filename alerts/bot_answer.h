// Reading a Bot API answer: the body's JSON, whatever Unicode encoding it
// came in, and its `ok` and `error_code`.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace zf::alerts {

// A 2xx body that is not JSON (an empty one included).
class JsonDecodeError : public std::invalid_argument {
 public:
  JsonDecodeError();
};

// JSON that is not an object with a boolean `ok`: "Resposta inválida".
class InvalidAnswerError : public std::invalid_argument {
 public:
  InvalidAnswerError();
};

// The Bot API answered `ok` false. `code` is its `error_code` when that is a
// JSON integer. The message is always "Telegram recusou a operação".
class BotAPIError : public std::invalid_argument {
 public:
  explicit BotAPIError(std::optional<std::int64_t> code);
  std::optional<std::int64_t> code() const { return code_; }

 private:
  std::optional<std::int64_t> code_;
};

// The answer in a 2xx body: JSON in UTF-8, UTF-16 or UTF-32, an object with a
// boolean `ok`. Throws JsonDecodeError or InvalidAnswerError otherwise.
nlohmann::json decode_answer(const std::string& raw);

// The answer's `error_code` when it is a JSON integer within 64 bits.
std::optional<std::int64_t> answer_error_code(const nlohmann::json& answer);

}  // namespace zf::alerts
