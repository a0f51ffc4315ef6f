#include "dashboard/form_check.h"

#include "dashboard/http_util.h"
#include "platform/text.h"

namespace zf::dashboard {

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') continue;
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80)
      return true;
  }
  return false;
}

FormResult<std::string> keyword_field(const httplib::Request& req, const std::string& name) {
  std::string text = platform::trim(form_value(req, name));
  if (has_control_character(text)) return FormRefusal{std::string(kControlCharacterNotice)};
  return text;
}

FormResult<std::set<std::int64_t>> chat_id_field(const httplib::Request& req, const std::string& name) {
  std::set<std::int64_t> ids;
  for (const std::string& value : form_values(req, name)) {
    auto id = platform::parse_whole_number(value);
    if (!id) return FormRefusal{std::string(kBadChatListNotice)};
    ids.insert(*id);
  }
  return ids;
}

}  // namespace zf::dashboard
