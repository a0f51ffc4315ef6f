// Bot API answers are read strictly: a body is JSON or it is a JsonDecodeError,
// and only an object with a boolean `ok` counts as an answer at all. JSON may
// come as UTF-16 or UTF-32, told apart by a byte-order mark or by where the
// zero bytes of the first characters fall (the old JSON RFC's rule); the
// shared reader then bounds how deep a text from outside may nest.
// `error_code` counts only as a JSON integer: a text or a fraction is no
// code, and the notice then says the answer was unexpected instead of naming
// a status.
#include "alerts/bot_answer.h"

#include <cstdint>
#include <string_view>

#include "platform/json_text.h"

namespace zf::alerts {

JsonDecodeError::JsonDecodeError() : std::invalid_argument("the Bot API answer is not JSON") {}

InvalidAnswerError::InvalidAnswerError() : std::invalid_argument("Resposta inválida") {}

BotAPIError::BotAPIError(std::optional<std::int64_t> code)
    : std::invalid_argument("Telegram recusou a operação"), code_(code) {}

namespace {

nlohmann::json decode_json(const std::string& raw) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(raw[i]); };
  auto starts = [&](std::string_view prefix) { return std::string_view(raw).starts_with(prefix); };
  enum { kUtf8, k16be, k16le, k32be, k32le } encoding = kUtf8;
  std::size_t skip = 0;
  using namespace std::string_view_literals;
  if (starts("\x00\x00\xFE\xFF"sv)) {
    encoding = k32be, skip = 4;
  } else if (starts("\xFF\xFE\x00\x00"sv)) {
    encoding = k32le, skip = 4;
  } else if (starts("\xFE\xFF"sv)) {
    encoding = k16be, skip = 2;
  } else if (starts("\xFF\xFE"sv)) {
    encoding = k16le, skip = 2;
  } else if (starts("\xEF\xBB\xBF"sv)) {
    skip = 3;
  } else if (raw.size() >= 4) {
    if (b(0) == 0) encoding = b(1) ? k16be : k32be;
    else if (b(1) == 0) encoding = (b(2) || b(3)) ? k16le : k32le;
  } else if (raw.size() == 2) {
    if (b(0) == 0) encoding = k16be;
    else if (b(1) == 0) encoding = k16le;
  }
  nlohmann::json answer;
  switch (encoding) {
    case kUtf8:
      answer = platform::parse(std::string_view(raw).substr(skip));
      break;
    case k16be:
    case k16le: {
      if ((raw.size() - skip) % 2 != 0) throw JsonDecodeError();
      std::u16string units;
      for (std::size_t i = skip; i + 1 < raw.size(); i += 2)
        units += static_cast<char16_t>(encoding == k16be ? (b(i) << 8) | b(i + 1) : (b(i + 1) << 8) | b(i));
      answer = platform::parse(units);
      break;
    }
    default: {
      if ((raw.size() - skip) % 4 != 0) throw JsonDecodeError();
      std::u32string units;
      for (std::size_t i = skip; i + 3 < raw.size(); i += 4) {
        std::uint32_t v = encoding == k32be
                              ? (std::uint32_t{b(i)} << 24) | (b(i + 1) << 16) | (b(i + 2) << 8) | b(i + 3)
                              : (std::uint32_t{b(i + 3)} << 24) | (b(i + 2) << 16) | (b(i + 1) << 8) | b(i);
        units += static_cast<char32_t>(v);
      }
      answer = platform::parse(units);
    }
  }
  if (answer.is_discarded()) throw JsonDecodeError();
  return answer;
}

}  // namespace

nlohmann::json decode_answer(const std::string& raw) {
  nlohmann::json answer = decode_json(raw);
  if (!answer.is_object()) throw InvalidAnswerError();
  auto ok = answer.find("ok");
  if (ok == answer.end() || !ok->is_boolean()) throw InvalidAnswerError();
  return answer;
}

std::optional<std::int64_t> answer_error_code(const nlohmann::json& answer) {
  auto error_code = answer.find("error_code");
  if (error_code == answer.end() || !error_code->is_number_integer()) return std::nullopt;
  if (error_code->is_number_unsigned()) {
    auto value = error_code->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  return error_code->get<std::int64_t>();
}

}  // namespace zf::alerts
