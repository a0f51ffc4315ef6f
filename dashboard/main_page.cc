// The page is rendered from one read of the store (storage/main_page_queries)
// turned into template data by the page model; what stays here is what
// only the request knows: which view and filter it asks for, the process's
// own services (monitor, start at login, updates), and the parsed templates,
// which cost more than the page's queries and so are kept between requests.
#include "dashboard/main_page.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <httplib.h>
#include <kainjow/mustache.hpp>

#include "alerts/alert_rules.h"
#include "alerts/bot_target.h"
#include "alerts/keyword_matcher.h"
#include "dashboard/alert_history.h"
#include "dashboard/http_util.h"
#include "dashboard/process_env.h"
#include "dashboard/supervision.h"
#include "dashboard/telegram_links.h"
#include "dashboard/test_hooks.h"
#include "platform/paths.h"
#include "platform/release.h"
#include "platform/text.h"
#include "platform/time_text.h"
#include "storage/alert_history_store.h"
#include "storage/main_page_queries.h"
#include "storage/rules_store.h"
#include "system/startup_service.h"
#include "system/update_service.h"

namespace zf::dashboard {
namespace {

namespace mustache = kainjow::mustache;
using Clock = std::chrono::system_clock;

// The values accepted for "view". render_main_page turns any other value, also a missing one, into
// "dashboard", so a new view opens only once it is listed here.
constexpr std::string_view kViews[] = {"dashboard", "palavras",  "notificacoes", "sistema",
                                       "backup",    "checklist", "sugestoes",    "atualizacoes"};

// Rows on one history page. The store is asked for 21, and the extra row is never shown: it only
// tells history_data that a further page exists.
constexpr int kHistoryPage = 20;

// The start of the equal range is the first entry not less than `name`, which may be the end or a
// different name, hence both checks. Equal names keep their insertion order in a multimap, so the
// earliest one wins.
std::string first_value(const QueryValues& query, const std::string& name) {
  const auto it = query.equal_range(name).first;
  return it != query.end() && it->first == name ? it->second : "";
}

// Page templates are parsed once and again only when the file changes:
// parsing the page costs more than its queries at ordinary sizes. Renders
// share a parsed template under a lock.
struct ParsedTemplate {
  // The file's write time when `tmpl` was parsed. It is compared for inequality, so a file
  // replaced by an older one is read again too.
  std::filesystem::file_time_type modified;
  // Null in a new cache entry and after a failed render; both make parsed_template read the file
  // again.
  std::unique_ptr<mustache::mustache> tmpl;
};

// Guards the cache and also the rendering, because a render can leave an error in the shared
// template. It is not recursive, so nothing called during a render may call render_template.
std::mutex template_mutex;

// The cached template `name`, read again when its file changed. Called with
// template_mutex held.
ParsedTemplate& parsed_template(const std::string& name) {
  // Entries are never erased and map nodes do not move, so the returned reference stays valid; its
  // contents may be used only under the lock.
  static std::map<std::string, ParsedTemplate> cache;
  const auto path = platform::resource_dir() / "templates" / name;
  std::error_code error;
  // Taken before the file is read: if the file changes in between, the older time is stored and
  // the next call sees a difference and reads again.
  const auto modified = std::filesystem::last_write_time(path, error);
  if (error) throw std::runtime_error("template not found: " + path.string());
  ParsedTemplate& parsed = cache[name];
  if (!parsed.tmpl || parsed.modified != modified) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("template not found: " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    // Parsed into a local first, so that a broken file throws without touching the entry. The
    // entry's time then still differs from the file's, or its template is null, and the next call
    // tries again.
    auto tmpl = std::make_unique<mustache::mustache>(text.str());
    if (!tmpl->is_valid()) throw std::runtime_error(name + ": " + tmpl->error_message());
    parsed = {modified, std::move(tmpl)};
  }
  return parsed;
}

std::string render_template(const std::string& name, const mustache::data& data) {
  std::lock_guard lock(template_mutex);
  ParsedTemplate& parsed = parsed_template(name);
  std::string html = parsed.tmpl->render(data);
  if (!parsed.tmpl->is_valid()) {
    // Copied before the reset destroys the template that holds it. The reset is needed because the
    // error stays in the object: kept in the cache, it would fail later renders of an unchanged
    // file too.
    const std::string message = parsed.tmpl->error_message();
    parsed.tmpl.reset();
    throw std::runtime_error(name + ": " + message);
  }
  return html;
}

// The history rows of `context` (its `occurrences` and `br_datetime`)
// through their own template, which the page and its "more" pages share.
std::string alert_rows_html(const mustache::data& context) { return render_template("alert_rows.html", context); }

// The filter as query parameters, for the page's links.
QueryParams filter_params(const HistoryFilter& filter) {
  // Parts of the filter that are not set add nothing, so an unfiltered page gets links without a
  // query for them.
  QueryParams params;
  if (!filter.query.empty()) params.emplace_back("q", filter.query);
  if (filter.chat) params.emplace_back("chat", std::to_string(*filter.chat));
  return params;
}

// The address of the page of rows after `id`, which the page's script turns
// into its JSON call.
std::string more_link(const HistoryFilter& filter, std::int64_t id) {
  // Keeps the filter, so the following rows come from the same selection: "pix" and id 57 give the
  // query "q=pix&antes=57" with the fragment "historico".
  QueryParams params = filter_params(filter);
  params.emplace_back("antes", std::to_string(id));
  return main_page_url(params, "historico");
}

// The alert named by the parameter "antes"; absent without a positive whole
// number.
std::optional<std::int64_t> before_parameter(const std::string& value) {
  // "57" with spaces around it gives 57; "0", "-3" and "abc" give no value, and the history is
  // then read without a starting row.
  const auto id = platform::parse_whole_number(platform::trim(value));
  if (!id || *id <= 0) return std::nullopt;
  return id;
}

}  // namespace

MainPageServices main_page_services() {
  MainPageServices services;
  services.env = &process_env();
  services.demo_mode = demo_mode();
  services.monitor_running = [] { return monitor_running(); };
  services.startup_enabled = [] { return system::startup_enabled(); };
  services.native_telegram_available = [] { return native_telegram_available(); };
  services.update_status = [](bool fresh) -> nlohmann::json {
    const std::string& version = platform::app_version();
    if (!fresh) return system::cached_status(version);
    system::Updater updater = system::production_updater();
    if (const auto feed = update_feed_url()) updater.feed_url = *feed;
    updater.env = &process_env();
    return system::check_for_updates(version, updater);
  };
  services.update_preferences = [] {
    const auto preferences = system::update_preferences();
    return nlohmann::json{{"notify", preferences.notify}, {"automatic", preferences.automatic}};
  };
  return services;
}

namespace {

// The rule editors: one row per configured keyword with its own exclusions
// and the chosen chats it may be limited to; the muted senders by name.
void set_rule_data(mustache::data& page, const std::string& keywords, const std::vector<storage::ChatRow>& chats) {
  const storage::MatchSettings rules = storage::match_settings();
  page.set("exclusions", rules.exclusions);
  page.set("ignore_accents", rules.ignore_accents);
  if (const auto quiet = storage::quiet_hours()) {
    page.set("quiet_start", alerts::clock_text(quiet->start_minute));
    page.set("quiet_end", alerts::clock_text(quiet->end_minute));
  }
  mustache::data rows{mustache::data::type::list};
  std::size_t index = 0;
  for (const std::string& keyword : alerts::rule_keywords(keywords)) {
    const auto own = std::find_if(rules.keyword_rules.begin(), rules.keyword_rules.end(),
                                  [&](const storage::KeywordRuleRow& row) { return row.keyword == keyword; });
    const bool has_own = own != rules.keyword_rules.end();
    mustache::data row{mustache::data::type::object};
    row.set("index", std::to_string(index++));
    row.set("keyword", keyword);
    row.set("pattern", alerts::is_pattern(keyword));
    row.set("rule_exclusions", has_own ? own->exclusions : "");
    row.set("limited", has_own && own->chats_limited);
    mustache::data options{mustache::data::type::list};
    for (const storage::ChatRow& chat : chats) {
      if (!chat.selected) continue;
      mustache::data option{mustache::data::type::object};
      option.set("chat_id", std::to_string(chat.chat_id));
      option.set("name", chat.name);
      const bool picked = has_own && std::find(own->chat_ids.begin(), own->chat_ids.end(), chat.chat_id) !=
                                         own->chat_ids.end();
      option.set("picked", picked);
      options.push_back(std::move(option));
    }
    row.set("rule_chats", std::move(options));
    rows.push_back(std::move(row));
  }
  page.set("keyword_rules", std::move(rows));
  mustache::data muted{mustache::data::type::list};
  for (const storage::MutedSender& sender : storage::muted_senders()) {
    mustache::data item{mustache::data::type::object};
    item.set("sender_id", std::to_string(sender.sender_id));
    item.set("name", sender.name);
    muted.push_back(std::move(item));
  }
  page.set("muted_senders", std::move(muted));
}

}  // namespace

std::string render_main_page(const QueryValues& query, const MainPageServices& services, Clock::time_point now) {
  std::string view = first_value(query, "view");
  if (std::find(std::begin(kViews), std::end(kViews), view) == std::end(kViews)) view = "dashboard";
  const std::string chat_text = platform::trim(first_value(query, "chat"));
  const HistoryFilter filter = history_filter(first_value(query, "q"), chat_text);
  const auto step_it = query.find("step");

  const storage::MainPageData stored = storage::read_main_page(
      {filter, before_parameter(first_value(query, "antes")), kHistoryPage + 1, now});

  mustache::data page{mustache::data::type::object};
  page.set("view", view);
  std::optional<std::int64_t> next;
  page.set("occurrences", history_data(stored.history, kHistoryPage, next));
  page.set("br_datetime", br_datetime_filter());
  page.set("alert_rows", alert_rows_html(page));
  if (next) page.set("more_link", more_link(filter, *next));
  page.set("history_continued", stored.after.has_value());
  page.set("newest_link", main_page_url(filter_params(filter), "historico"));
  page.set("export_link", url_with_query("/alertas/exportar", filter_params(filter)));
  page.set("chats", chat_rows(stored.chats));

  page.set("alerts_24h", std::to_string(stored.alerts_24h));
  page.set("selected_count", std::to_string(stored.selected_count));
  page.set("avg_delay", std::to_string(stored.average_delay ? std::llround(*stored.average_delay) : 0));
  page.set("top_groups", top_group_rows(stored.top_groups));
  page.set("keyword_stats", keyword_stat_rows(stored.keyword_totals));
  page.set("keyword_details", keyword_detail_rows(stored.keyword_details));
  page.set("total_messages", std::to_string(stored.total_alerts));
  // Without a filter the count is the total the keyword walk gave.
  const HistoryCount matching = stored.matching.value_or(HistoryCount{stored.total_alerts});
  if (matching.total > 0) page.set("history_count", history_count_text(matching));
  if (stored.first_alert) page.set("first_alert", *stored.first_alert);
  if (stored.last_alert) page.set("last_alert", *stored.last_alert);
  page.set("activity", activity_data(hourly_activity(stored.alerts_per_hour, now)));
  page.set("system_events", system_event_rows(stored.system_events));

  const storage::MainPageSettings& setting = stored.settings;
  const std::string& keyword = setting.keyword;
  page.set("keyword", keyword);
  page.set("configured_keywords", text_list(alerts::parse_keywords(keyword, alerts::KeywordSplit::kPage)));
  set_rule_data(page, keyword, stored.chats);
  const std::string& user_id = setting.telegram_user_id;
  // Connected exactly when the monitor would send bot alerts.
  const storage::BotSettings saved{setting.bot_token, setting.bot_chat_id, setting.bot_username};
  page.set("bot_connected", alerts::bot_target(saved, user_id, services.env->get_env("ZELOR_BOT_TOKEN")).usable());
  page.set("bot_username", setting.bot_username);
  page.set("bot_token_saved", !setting.bot_token.empty());
  const std::string& username = setting.telegram_username;
  page.set("account_name", username.empty() ? "Conta não confirmada" : username);
  page.set("telegram_verified", !user_id.empty());
  page.set("onboarding_open", first_value(query, "onboarding") == "1" || (setting.onboarding_completed.empty() && user_id.empty()));
  page.set("native_sound_enabled", setting.native_sound == "1");
  page.set("native_enabled", setting.native_enabled == "1");
  page.set("update_dismissed_version", setting.updates_dismissed_version);
  page.set("update_install_message", setting.updates_install_message);

  page.set("query", filter.query);
  page.set("chat_filter", filter.chat ? chat_text : "");
  page.set("running", services.monitor_running());
  page.set("app_name", std::string(platform::APP_NAME));
  page.set("app_version", platform::app_version());
  page.set("demo_mode", services.demo_mode);
  page.set("now_year", platform::local_text(now, "%Y"));
  page.set("onboarding_step", step_it == query.end() ? "welcome" : first_value(query, "step"));
  page.set("notice", first_value(query, "notice"));
  page.set("telegram_app_installed", services.native_telegram_available());
  page.set("telegram_download_link", telegram_download_link());
  page.set("bot_tutorial_embed_url", bot_tutorial_embed_url(services.env->get_env("ZELOR_BOT_TUTORIAL_VIDEO")
                                                                .value_or(std::string(kBuiltinTutorialVideo))));
  page.set("startup_enabled", services.startup_enabled());
  page.set("update_status", json_data(services.update_status(view == "notificacoes")));
  page.set("update_preferences", json_data(services.update_preferences()));
  page.set("update_channel", platform::update_channel());
  return render_template("dashboard.html", page);
}

// Follows the steps of render_main_page for the rows alone, with the same page size and template,
// so that loaded rows match those already shown.
nlohmann::ordered_json more_alerts(const QueryValues& query) {
  const HistoryFilter filter = history_filter(first_value(query, "q"), first_value(query, "chat"));
  const storage::HistoryPage rows =
      storage::history_page(filter, before_parameter(first_value(query, "antes")), kHistoryPage + 1);
  mustache::data context{mustache::data::type::object};
  std::optional<std::int64_t> next;
  context.set("occurrences", history_data(rows.rows, kHistoryPage, next));
  context.set("br_datetime", br_datetime_filter());
  // Both branches are spelled out as JSON to share one type; the default-constructed one is null,
  // which marks the end of the history.
  return {{"html", alert_rows_html(context)},
          {"more_link", next ? nlohmann::ordered_json(more_link(filter, *next)) : nlohmann::ordered_json()}};
}

void more_alerts_route(const httplib::Request& req, httplib::Response& res) { json_answer(res, more_alerts(req.params)); }

httplib::Server::Handler main_page_handler(MainPageServices services) {
  return [services = std::move(services)](const httplib::Request& req, httplib::Response& res) {
    res.set_content(render_main_page(req.params, services, services.env->wall_now()), "text/html; charset=utf-8");
  };
}

}  // namespace zf::dashboard
