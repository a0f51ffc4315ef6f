// Small helpers every dashboard route uses: the notice redirect to the main
// page, form fields (URL-encoded or multipart), JSON answers and the
// Referer's query.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace zf::dashboard {

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// UTF-8 percent-encoding; only ASCII letters, digits and "-._~" stay.
std::string url_encode(std::string_view text);

// `path` followed by "?name=value&..." (encoded) and "#fragment" when given.
std::string url_with_query(std::string_view path, const QueryParams& params, std::string_view fragment = {});
// The same for the main page, "/".
std::string main_page_url(const QueryParams& params, std::string_view fragment = {});

void redirect(httplib::Response& res, const std::string& location);
// Redirect to the main page with `view` (when non-empty) and `notice`.
void notice_redirect(httplib::Response& res, std::string_view view, std::string_view notice,
                     std::string_view fragment = {});
// Redirect to the main page opening the onboarding at `step`, with a notice
// when non-empty.
void onboarding_redirect(httplib::Response& res, std::string_view step, std::string_view notice = {});

void json_answer(httplib::Response& res, const nlohmann::ordered_json& body, int status = 200);

// Form fields from a URL-encoded body or a multipart form; the first value
// (empty when missing) or every value in order. Every route reads its
// fields here, so none stores a text that is not UTF-8: ill-formed bytes
// come out as U+FFFD.
std::string form_value(const httplib::Request& req, const std::string& name);
std::vector<std::string> form_values(const httplib::Request& req, const std::string& name);
bool has_form_field(const httplib::Request& req, const std::string& name);

// The Referer header, or absent when missing or empty. The HTTP library
// hands header values over percent-decoded already.
std::optional<std::string> referer(const httplib::Request& req);
// The first value of `name` in the query of such an already decoded `url`
// (empty when none): split at "&" and "=", "+" read as a space, nothing
// decoded a second time.
std::string url_query_value(std::string_view url, const std::string& name);
// An already decoded address made fit for a Location header again: spaces,
// "%", non-ASCII and other characters a URL cannot hold are encoded.
std::string header_url(std::string_view decoded);

// Today's local date on the dashboard's clock as "YYYY-MM-DD", the date in
// download file names.
std::string local_date();
}  // namespace zf::dashboard
