// Forms are read whole before anything is written: a route parses every
// field it takes into one value and writes that value in one transaction,
// so a field that does not read refuses the whole form with the route's
// notice instead of failing half-way. The field readers below are the
// checks that several forms share.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <httplib.h>

namespace zf::dashboard {

// The notice that refuses a form.
struct FormRefusal {
  std::string notice;
};

// A form's (or a field's) value, or the refusal of the first field that did
// not read.
template <class T>
class FormResult {
 public:
  FormResult(T value) : state_(std::move(value)) {}
  FormResult(FormRefusal refusal) : state_(std::move(refusal)) {}

  bool ok() const { return std::holds_alternative<T>(state_); }
  T& value() { return std::get<T>(state_); }
  const T& value() const { return std::get<T>(state_); }
  const std::string& notice() const { return std::get<FormRefusal>(state_).notice; }

 private:
  std::variant<T, FormRefusal> state_;
};

inline constexpr std::string_view kBadChatListNotice =
    "A lista de grupos enviada não é válida. Atualize a página e escolha os grupos novamente.";
inline constexpr std::string_view kControlCharacterNotice =
    "As palavras monitoradas têm caracteres de controle (como tabulação ou caracteres invisíveis). "
    "Digite-as novamente, uma por linha ou separadas por vírgula.";

// Whether `text` holds a control character other than a line break (a line
// feed, or the carriage return and line feed a browser's text area sends).
bool has_control_character(std::string_view text);

// The field `name` trimmed, refused when it holds a control character.
FormResult<std::string> keyword_field(const httplib::Request& req, const std::string& name);

// Every value of the repeated field `name` as a chat id (duplicates once);
// an empty, malformed or out-of-range value refuses the form.
FormResult<std::set<std::int64_t>> chat_id_field(const httplib::Request& req, const std::string& name);

}  // namespace zf::dashboard
