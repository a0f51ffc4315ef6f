// The rules of "Palavras e grupos" beside the keywords: one form for the
// words that cancel an alert, the per-keyword lists, the accent switch and
// the quiet hours, and the muted senders. A form is read and checked whole
// before anything is written, and then written in one transaction: a
// refusal is a notice and stores nothing.
#include <algorithm>
#include <set>

#include "alerts/alert_rules.h"
#include "alerts/keyword_matcher.h"
#include "dashboard/http_util.h"
#include "dashboard/routes.h"
#include "platform/text.h"
#include "storage/rules_store.h"
#include "storage/settings_store.h"
#include "storage/storage.h"

namespace zf::dashboard {

namespace {

constexpr std::string_view kView = "palavras";

// A refusal of the form, shown as the page's notice.
struct Refusal {
  std::string notice;
};

// The first word of `text` the matcher would refuse, by its notice.
void check_words(std::string_view text) {
  // Throws instead of returning, so that rule_form can leave from inside its loops; save_rules
  // catches the Refusal and nothing has been stored by then.
  for (const std::string& word : alerts::rule_keywords(text))
    if (auto notice = alerts::keyword_refusal(word)) throw Refusal{*notice};
}

// Two blank fields mean no quiet hours, and one blank field is a refusal. Only equal times are
// rejected among valid ones, so a start later than its end, such as 22:00 to 07:00, is accepted
// and stored in that order.
std::optional<storage::QuietHours> quiet_hours_of(const httplib::Request& req) {
  const std::string start = platform::trim(form_value(req, "quiet_start"));
  const std::string end = platform::trim(form_value(req, "quiet_end"));
  if (start.empty() && end.empty()) return std::nullopt;
  if (start.empty() || end.empty())
    throw Refusal{"Informe o início e o fim do horário de silêncio, ou deixe os dois em branco."};
  auto from = alerts::clock_minute(start);
  auto to = alerts::clock_minute(end);
  if (!from || !to) throw Refusal{"Horário de silêncio inválido: use horas no formato HH:MM."};
  if (*from == *to) throw Refusal{"O início e o fim do horário de silêncio precisam ser diferentes."};
  return storage::QuietHours{*from, *to};
}

// Builds the whole form in memory or throws Refusal at the first bad field. It reads the stored
// keywords and chosen chats for checking but writes nothing.
storage::RuleForm rule_form(const httplib::Request& req) {
  storage::RuleForm form;
  form.exclusions = platform::trim(form_value(req, "exclusions"));
  check_words(form.exclusions);
  form.ignore_accents = form_value(req, "ignore_accents") == "1";
  form.quiet_hours = quiet_hours_of(req);

  // Taken from storage, not from the page: the keyword list or the selection may have changed
  // since the form was loaded, and a rule must not refer to something no longer there.
  const std::vector<std::string> configured = alerts::rule_keywords(storage::keywords());
  const std::set<std::int64_t> chosen = storage::selected_chat_ids();
  const std::vector<std::string> keywords = form_values(req, "rule_keyword");
  std::set<std::string> seen;
  for (std::size_t i = 0; i < keywords.size(); ++i) {
    const std::string& keyword = keywords[i];
    if (std::find(configured.begin(), configured.end(), keyword) == configured.end())
      throw Refusal{"A palavra “" + keyword + "” não está mais na lista. Recarregue a página e tente de novo."};
    // The first row of a repeated keyword wins. The index still advances, so for the posted list
    // a, a, b the fields of b are read from rule_exclusions_2, matching the page's numbering.
    if (!seen.insert(keyword).second) continue;
    const std::string index = std::to_string(i);
    storage::KeywordRuleRow row;
    row.keyword = keyword;
    row.exclusions = platform::trim(form_value(req, "rule_exclusions_" + index));
    check_words(row.exclusions);
    row.chats_limited = form_value(req, "rule_limited_" + index) == "1";
    for (const std::string& value : form_values(req, "rule_chats_" + index)) {
      auto id = platform::parse_whole_number(value);
      // Ids are checked even when the row is not limited, so one unknown chat refuses the whole
      // form.
      if (!id || !chosen.count(*id))
        throw Refusal{"Só os grupos monitorados podem ser escolhidos para a palavra “" + keyword + "”."};
      row.chat_ids.push_back(*id);
    }
    // A limited keyword with no chat could match nowhere, so it is refused here instead of being
    // stored as a rule that silences the word.
    if (row.chats_limited && row.chat_ids.empty())
      throw Refusal{"Escolha ao menos um grupo para a palavra “" + keyword +
                    "”, ou deixe que ela valha em todos os grupos monitorados."};
    // Chats left ticked under a switched-off limit are dropped, so a stored row has chat ids only
    // when chats_limited is true.
    if (!row.chats_limited) row.chat_ids.clear();
    // A keyword without any rule of its own needs no row.
    if (!row.exclusions.empty() || row.chats_limited) form.keyword_rules.push_back(std::move(row));
  }
  return form;
}

void save_rules(const httplib::Request& req, httplib::Response& res) {
  storage::RuleForm form;
  try {
    // Only the reading is inside the try; a storage failure is not a Refusal and passes on to the
    // server.
    form = rule_form(req);
  } catch (const Refusal& refusal) {
    return notice_redirect(res, kView, refusal.notice, "regras");
  }
  storage::save_rule_form(form);
  notice_redirect(res, kView, "Regras dos alertas salvas.", "regras");
}

void mute_author(const httplib::Request& req, httplib::Response& res) {
  auto id = platform::parse_whole_number(req.matches[1].str());
  // An unreadable id and an alert whose author cannot be muted both end as an empty name, and so
  // share one notice.
  auto name = id ? storage::mute_alert_author(*id) : std::nullopt;
  if (!name) return notice_redirect(res, "", "Este alerta não tem um autor que possa ser silenciado.");
  notice_redirect(res, "", "Autor silenciado: " + *name + ". As mensagens dele não geram mais alertas.");
}

void unmute_author(const httplib::Request& req, httplib::Response& res) {
  auto id = platform::parse_whole_number(req.matches[1].str());
  // Removing an author twice, for example from two open tabs, changes nothing the second time and
  // gets this notice.
  if (!id || !storage::unmute_sender(*id))
    return notice_redirect(res, kView, "Este autor já não estava silenciado.", "silenciados");
  notice_redirect(res, kView, "Autor removido dos silenciados: as mensagens dele voltam a gerar alertas.",
                  "silenciados");
}

}  // namespace

// The same word check as check_words, but the notice is returned instead of thrown, because the
// forms outside this page report refusals as values. Stops at the first refused word; nullopt
// means every word passed.
std::optional<std::string> keywords_refusal(std::string_view keywords) {
  for (const std::string& keyword : alerts::rule_keywords(keywords))
    if (auto notice = alerts::keyword_refusal(keyword)) return notice;
  return std::nullopt;
}

void register_rule_routes(Router& router) {
  router.post("/regras", save_rules);
  router.post("/alertas/(\\d+)/silenciar-autor", mute_author);
  // The minus sign is optional because this is a sender's id, which can be negative in Telegram
  // for chats; the alert id in the route above takes digits only.
  router.post("/autores/(-?\\d+)/remover", unmute_author);
}

}  // namespace zf::dashboard
