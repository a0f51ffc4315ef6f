#include "alerts/alert_texts.h"

#include <algorithm>
#include <stdexcept>

#include "platform/unicode_tables.h"
#include "platform/unicode_text.h"

namespace zf::alerts {
namespace {

using platform::next_code_point;

// Lengths count code points, ill-formed UTF-8 one per maximal ill-formed
// sequence (next_code_point); cuts keep the original bytes, so a split
// message still joins back byte for byte.

// Byte offset of every code point, plus the end.
std::vector<std::size_t> code_point_offsets(std::string_view text) {
  std::vector<std::size_t> offsets;
  offsets.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size();) {
    offsets.push_back(i);
    next_code_point(text, i);
  }
  offsets.push_back(text.size());
  return offsets;
}

std::size_t decimal_digits(std::size_t n) {
  std::size_t digits = 1;
  while (n >= 10) {
    n /= 10;
    ++digits;
  }
  return digits;
}

// "\n\n[Parte i/n]" with i written as wide as n.
std::size_t suffix_length(std::size_t parts) { return 2 + 7 + 2 * decimal_digits(parts) + 2; }

// Chunk ends (in code points) for payload limit `payload`: at most `payload`
// long, ending just after the last space or line feed inside the window when
// there is one, cut hard otherwise.
void cut_chunks(std::string_view message, const std::vector<std::size_t>& offsets, std::size_t payload,
                std::vector<std::size_t>& ends) {
  ends.clear();
  std::size_t total = offsets.size() - 1;
  std::size_t start = 0;
  while (start < total) {
    std::size_t end = std::min(start + payload, total);
    if (end < total) {
      for (std::size_t k = end; k > start; --k) {
        char c = message[offsets[k - 1]];
        if (c == ' ' || c == '\n') {
          end = k;
          break;
        }
      }
    }
    ends.push_back(end);
    start = end;
  }
}

constexpr const char* kLimitTooSmall = "O limite é pequeno demais para numerar as partes.";

}  // namespace

std::vector<std::string> split_telegram_message(std::string_view message, std::size_t limit) {
  std::vector<std::size_t> offsets = code_point_offsets(message);
  std::size_t total = offsets.size() - 1;
  if (total <= limit) return {std::string(message)};
  if (limit < 20) throw std::invalid_argument(kLimitTooSmall);

  // The suffix length depends on the number of parts and the number of parts
  // on the room the suffix leaves; a smaller payload never gives fewer parts,
  // so the count only grows until it holds.
  std::size_t parts = 2;
  std::vector<std::size_t> ends;
  for (;;) {
    std::size_t suffix = suffix_length(parts);
    // Tens of thousands of parts under a tiny limit leave no room for text.
    if (suffix >= limit) throw std::invalid_argument(kLimitTooSmall);
    cut_chunks(message, offsets, limit - suffix, ends);
    if (ends.size() == parts) break;
    parts = ends.size();
  }

  std::vector<std::string> result;
  result.reserve(parts);
  std::size_t start = 0;
  for (std::size_t i = 0; i < parts; ++i) {
    std::string part(message.substr(offsets[start], offsets[ends[i]] - offsets[start]));
    part += "\n\n[Parte " + std::to_string(i + 1) + "/" + std::to_string(parts) + "]";
    result.push_back(std::move(part));
    start = ends[i];
  }
  return result;
}

std::optional<std::string> telegram_message_link(std::int64_t chat_id, std::int64_t message_id,
                                                 std::optional<std::string_view> username) {
  constexpr std::string_view kHost = "https://t.me";
  if (username) {
    std::string_view name = *username;
    name.remove_prefix(std::min(name.find_first_not_of('@'), name.size()));
    // A name of nothing but at signs would give a broken address; such a
    // chat is treated like one without a username.
    if (!name.empty()) return std::string(kHost) + "/" + std::string(name) + "/" + std::to_string(message_id);
  }
  std::string id = std::to_string(chat_id);
  if (id.size() > 4 && id.starts_with("-100")) {
    return std::string(kHost) + "/c/" + id.substr(4) + "/" + std::to_string(message_id);
  }
  return std::nullopt;
}

std::string alert_text(const AlertFields& alert) {
  std::string text = "🚨 " + notification_title(alert.keyword);
  text += "\nGrupo: " + alert.chat_name;
  text += "\nAutor: " + alert.author;
  text += "\n\n" + alert.message + "\n\n";
  if (alert.message_link && !alert.message_link->empty()) {
    text += "🔗 Abrir mensagem: " + *alert.message_link;
  } else {
    text += "Link direto indisponível para este tipo de grupo.";
  }
  return text;
}

std::string notification_title(std::string_view keyword) { return platform::to_upper(keyword) + " detectado"; }

std::string notification_body(std::string_view author, std::string_view message) {
  std::string body(author);
  body += ": ";
  body.append(platform::first_code_points(message, 180));
  return body;
}

}  // namespace zf::alerts
