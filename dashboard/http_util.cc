#include "dashboard/http_util.h"

#include <algorithm>

#include "dashboard/process_env.h"
#include "platform/json_text.h"
#include "platform/text.h"
#include "platform/time_text.h"
#include "platform/unicode_text.h"

namespace zf::dashboard {

std::string url_encode(std::string_view text) { return platform::percent_encode(text, "-._~"); }

// Parameters keep their given order: path "/", view=x, notice=y and fragment z give
// "/?view=x&notice=y#z". Without parameters no '?' is added.
std::string url_with_query(std::string_view path, const QueryParams& params, std::string_view fragment) {
  std::string url(path);
  char separator = '?';
  for (const auto& [name, value] : params) {
    url += separator;
    url += url_encode(name);
    url += '=';
    url += url_encode(value);
    separator = '&';
  }
  // The fragment is appended as given, without encoding, so it must already be fit for a URL.
  if (!fragment.empty()) {
    url += '#';
    url += fragment;
  }
  return url;
}

std::string main_page_url(const QueryParams& params, std::string_view fragment) {
  return url_with_query("/", params, fragment);
}

void redirect(httplib::Response& res, const std::string& location) { res.set_redirect(location, 302); }

void notice_redirect(httplib::Response& res, std::string_view view, std::string_view notice,
                     std::string_view fragment) {
  // An empty view is left out, but the notice is sent even when empty.
  QueryParams params;
  if (!view.empty()) params.emplace_back("view", view);
  params.emplace_back("notice", notice);
  redirect(res, main_page_url(params, fragment));
}

void onboarding_redirect(httplib::Response& res, std::string_view step, std::string_view notice) {
  QueryParams params{{"onboarding", "1"}, {"step", std::string(step)}};
  if (!notice.empty()) params.emplace_back("notice", notice);
  redirect(res, main_page_url(params));
}

void json_answer(httplib::Response& res, const nlohmann::ordered_json& body, int status) {
  res.status = status;
  res.set_content(platform::dump(body), "application/json");
}

// Repaired rather than refused: a browser never sends such bytes from this
// page, so they come from a tool or a paste, and the rest of the text is
// still what the user meant. Stored as they came, they would make every
// later JSON of that value (a backup, a Telegram request) fail.
std::string form_value(const httplib::Request& req, const std::string& name) {
  if (req.has_param(name)) return platform::valid_utf8(req.get_param_value(name));
  auto it = req.files.find(name);
  if (it != req.files.end() && it->second.filename.empty()) return platform::valid_utf8(it->second.content);
  return {};
}

std::vector<std::string> form_values(const httplib::Request& req, const std::string& name) {
  std::vector<std::string> values;
  auto [first, last] = req.params.equal_range(name);
  for (auto it = first; it != last; ++it) values.push_back(platform::valid_utf8(it->second));
  auto [ffirst, flast] = req.files.equal_range(name);
  for (auto it = ffirst; it != flast; ++it)
    if (it->second.filename.empty()) values.push_back(platform::valid_utf8(it->second.content));
  return values;
}

bool has_form_field(const httplib::Request& req, const std::string& name) {
  return req.has_param(name) || req.files.count(name) > 0;
}

std::optional<std::string> referer(const httplib::Request& req) {
  std::string value = req.get_header_value("Referer");
  if (value.empty()) return std::nullopt;
  return value;
}

// The first pair with the name wins. For "/?a=1&step=2#x" and "step", the fragment is cut off,
// "a=1" is skipped and "2" is returned. A name without '=' gives an empty string, the same as an
// absent one.
std::string url_query_value(std::string_view url, const std::string& name) {
  auto question = url.find('?');
  if (question == std::string_view::npos) return {};
  auto query = url.substr(question + 1);
  if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  while (!query.empty()) {
    auto end = query.find('&');
    auto pair = query.substr(0, end);
    auto equals = pair.find('=');
    if (pair.substr(0, equals) == name) {
      std::string value(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1));
      std::replace(value.begin(), value.end(), '+', ' ');
      return value;
    }
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  return {};
}

// The set passed here includes delimiters such as '/', '?' and '&', which url_encode leaves out of
// its own: this one is for a whole URL, url_encode for a single name or value.
std::string header_url(std::string_view decoded) { return platform::percent_encode(decoded, "-._~:/?#[]@!$&'()*+,;="); }

std::string local_date() { return platform::local_text(process_env().wall_now(), "%Y-%m-%d"); }

}  // namespace zf::dashboard
