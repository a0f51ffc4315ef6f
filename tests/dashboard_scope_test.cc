#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/dashboard_test_fixture.h"

namespace zf::testing {
namespace {

const httplib::Headers kScript = {{"X-Requested-With", "XMLHttpRequest"}};

void add_chats(Dashboard& dashboard) {
  auto db = dashboard.db();
  db.exec(
      "INSERT INTO chats(chat_id,name,kind,selected,username) VALUES"
      "(-1001,'Um','grupo',1,NULL),(-1002,'Dois','canal',0,'dois'),(-3,'Tres','grupo',0,NULL)");
}

std::vector<long long> selected(Dashboard& dashboard) {
  auto db = dashboard.db();
  SQLite::Statement st(db, "SELECT chat_id FROM chats WHERE selected=1 ORDER BY chat_id");
  std::vector<long long> ids;
  while (st.executeStep()) ids.push_back(st.getColumn(0).getInt64());
  return ids;
}

// An alert whose message time lies `age_seconds` in the past (negative:
// in the future), stored in the monitor's ISO form, or only as detected_at.
void add_alert(Dashboard& dashboard, std::int64_t chat_id, std::int64_t message_id, int age_seconds, bool with_date = true,
               const std::string& text = "pix aqui", const std::string& link = "") {
  auto db = dashboard.db();
  SQLite::Statement st(db,
                       "INSERT INTO occurrences(chat_id,message_id,chat_name,author,message,keyword,message_link,"
                       "message_date,detected_at) VALUES(?,?,'Grupo','Ana',?,'',?,"
                       "CASE WHEN ? THEN strftime('%Y-%m-%dT%H:%M:%f+00:00','now',?) END,"
                       "CASE WHEN ? THEN datetime('now') ELSE datetime('now',?) END)");
  std::string shift = std::to_string(-age_seconds) + " seconds";
  st.bind(1, chat_id);
  st.bind(2, message_id);
  st.bind(3, text);
  if (link.empty()) st.bind(4); else st.bind(4, link);
  st.bind(5, with_date ? 1 : 0);
  st.bind(6, shift);
  st.bind(7, with_date ? 1 : 0);
  st.bind(8, shift);
  st.exec();
}

nlohmann::json feed(Dashboard& dashboard, const std::string& query, const std::string& referer = "") {
  httplib::Headers headers = kScript;
  if (!referer.empty()) headers.emplace("Referer", referer);
  auto res = dashboard.client().Get("/api/alertas" + query, headers);
  EXPECT_TRUE(res);
  EXPECT_EQ(200, res->status);
  return nlohmann::json::parse(res->body)["alerts"];
}

std::vector<long long> ids(const nlohmann::json& alerts) {
  std::vector<long long> out;
  for (const auto& alert : alerts) out.push_back(alert["id"]);
  return out;
}

TEST(ScopeRoutes, GroupsAndKeywords) {
  TempDir dir;
  Dashboard dashboard(dir.path());
  add_chats(dashboard);
  dashboard.set("keyword", "pix");
  auto client = dashboard.client();

  auto groups = client.Post("/grupos", "keyword=&chat_ids=-1002&chat_ids=-3&chat_ids=-3&chat_ids=777",
                            "application/x-www-form-urlencoded");
  ASSERT_TRUE(groups);
  EXPECT_EQ(302, groups->status);
  EXPECT_EQ("Grupos monitorados atualizados.", notice_of(groups));
  EXPECT_EQ("palavras", location_params(groups).find("view")->second);
  EXPECT_EQ("pix", dashboard.get("keyword"));
  EXPECT_EQ((std::vector<long long>{-1002, -3}), selected(dashboard));

  ASSERT_TRUE(client.Post("/grupos", "keyword=+boleto%3B+pix+", "application/x-www-form-urlencoded"));
  EXPECT_EQ("boleto; pix", dashboard.get("keyword"));
  EXPECT_TRUE(selected(dashboard).empty());

  // A chat id that is no number refuses the whole form (more cases in
  // dashboard_forms_test.cc).
  ASSERT_TRUE(client.Post("/grupos", "chat_ids=-1001", "application/x-www-form-urlencoded"));
  auto bad = client.Post("/grupos", "keyword=novo&chat_ids=abc", "application/x-www-form-urlencoded");
  ASSERT_TRUE(bad);
  EXPECT_EQ(302, bad->status);
  EXPECT_EQ("boleto; pix", dashboard.get("keyword"));
  EXPECT_EQ((std::vector<long long>{-1001}), selected(dashboard));

  auto none = client.Post("/grupos/desmarcar");
  EXPECT_EQ("Todos os grupos foram desmarcados.", notice_of(none));
  EXPECT_TRUE(selected(dashboard).empty());
  auto clear = client.Post("/palavras/limpar");
  EXPECT_EQ("Todas as palavras monitoradas foram removidas.", notice_of(clear));
  EXPECT_EQ("", dashboard.get("keyword"));
}

TEST(ScopeRoutes, SettingsFormWithoutBot) {
  TempDir dir;
  Dashboard dashboard(dir.path(), {{"ZELOR_TEST_MONITOR_COMMAND", stand_in_monitor()}});
  add_chats(dashboard);
  auto client = dashboard.client();
  dashboard.set("monitor_enabled", "0");

  auto empty = client.Post("/configuracoes", "keyword=+&groups_included=1", "application/x-www-form-urlencoded");
  EXPECT_EQ("Informe ao menos uma palavra.", notice_of(empty));
  EXPECT_EQ((std::vector<long long>{-1001}), selected(dashboard));
  EXPECT_EQ("0", dashboard.get("monitor_enabled"));

  auto kept = client.Post("/configuracoes", "keyword=pix&chat_ids=-3", "application/x-www-form-urlencoded");
  EXPECT_EQ("Configurações salvas. O monitor continua funcionando.", notice_of(kept));
  EXPECT_EQ((std::vector<long long>{-1001}), selected(dashboard));
  EXPECT_EQ("1", dashboard.get("monitor_enabled"));

  ASSERT_TRUE(client.Post("/configuracoes", "keyword=pix&groups_included=1", "application/x-www-form-urlencoded"));
  EXPECT_TRUE(selected(dashboard).empty());
}

TEST(ScopeRoutes, DeletingAlerts) {
  TempDir dir;
  Dashboard dashboard(dir.path());
  for (int i = 1; i <= 3; ++i) add_alert(dashboard, -1001, i, 0);
  auto client = dashboard.client();

  std::string page = dashboard.origin() + "/?q=pix&chat=-1001";
  auto back = client.Post("/alertas/1/excluir", {{"Referer", page}}, "", "application/x-www-form-urlencoded");
  EXPECT_EQ(page, back->get_header_value("Location"));
  auto plain = client.Post("/alertas/999/excluir");
  EXPECT_EQ("Alerta excluído.", notice_of(plain));
  EXPECT_EQ(2, dashboard.count("SELECT COUNT(*) FROM occurrences"));

  auto all = client.Post("/alertas/limpar");
  EXPECT_EQ("Lista limpa: 2 alerta(s) removido(s).", notice_of(all));
  auto again = client.Post("/alertas/limpar");
  EXPECT_EQ("Lista limpa: 0 alerta(s) removido(s).", notice_of(again));
  EXPECT_EQ((std::vector<std::string>{"Histórico limpo: 2 alerta(s) removido(s).",
                                      "Histórico limpo: 0 alerta(s) removido(s)."}),
            dashboard.events("alertas"));
}

TEST(ScopeRoutes, OpeningAnAlertWithoutTheTelegramApp) {
  TempDir dir;
  Dashboard dashboard(dir.path());
  add_alert(dashboard, -1001, 5, 0);
  auto client = dashboard.client();
  EXPECT_EQ("Alerta não encontrado.", notice_of(client.Get("/alertas/99/abrir-telegram")));
  // This system has no Telegram app to hand the link to.
  EXPECT_EQ("Instale o Telegram para Mac para abrir a mensagem diretamente no aplicativo.",
            notice_of(client.Get("/alertas/1/abrir-telegram")));
}

TEST(LiveFeed, WindowComparesInstantsAndPagesByTwenty) {
  TempDir dir;
  Dashboard dashboard(dir.path());
  add_chats(dashboard);
  add_alert(dashboard, -1001, 1, 6 * 60);                            // 1: too old
  add_alert(dashboard, -1001, 2, 4 * 60);                            // 2: in
  add_alert(dashboard, -1001, 3, 2 * 60, /*with_date=*/false);       // 3: detected 2 min ago
  add_alert(dashboard, -1001, 4, 10 * 60, /*with_date=*/false);      // 4: detected 10 min ago
  add_alert(dashboard, -1002, 5, -3600);                             // 5: in the future
  add_alert(dashboard, -3, 6, 0);                                    // 6: basic group
  EXPECT_EQ((std::vector<long long>{2, 3, 5, 6}), ids(feed(dashboard, "")));
  EXPECT_EQ((std::vector<long long>{2, 3, 5, 6}), ids(feed(dashboard, "?after=abc")));
  EXPECT_EQ((std::vector<long long>{2, 3, 5, 6}), ids(feed(dashboard, "?after=-4")));
  EXPECT_EQ((std::vector<long long>{5, 6}), ids(feed(dashboard, "?after=3")));

  auto alerts = feed(dashboard, "?after=4");
  ASSERT_EQ(2u, alerts.size());
  EXPECT_EQ("BUG", alerts[0]["keyword"]);
  EXPECT_EQ("Grupo", alerts[0]["chat_name"]);
  EXPECT_EQ("Ana", alerts[0]["author"]);
  EXPECT_EQ("pix aqui", alerts[0]["message"]);
  EXPECT_NE(std::string::npos, alerts[0]["message_link"].get<std::string>().find("/dois/5"));
  EXPECT_TRUE(alerts[1]["message_link"].is_null());

  for (int i = 0; i < 25; ++i) add_alert(dashboard, -1001, 100 + i, 0);
  auto first = ids(feed(dashboard, "?after=6"));
  ASSERT_EQ(20u, first.size());
  EXPECT_EQ(7, first.front());
  EXPECT_EQ(5u, feed(dashboard, "?after=" + std::to_string(first.back())).size());
}

TEST(LiveFeed, FiltersComeFromTheReferer) {
  TempDir dir;
  Dashboard dashboard(dir.path());
  add_alert(dashboard, -1001, 1, 0, true, "pagamento via pix");
  add_alert(dashboard, -1002, 2, 0, true, "boleto vencido");
  add_alert(dashboard, -1002, 3, 0, true, "outro PIX");
  std::string page = dashboard.origin() + "/?view=dashboard";
  EXPECT_EQ((std::vector<long long>{1, 3}), ids(feed(dashboard, "?q=boleto", page + "&q=+pix+")));
  EXPECT_EQ((std::vector<long long>{3}), ids(feed(dashboard, "", page + "&q=pix&chat=-1002&q=boleto")));
  EXPECT_EQ((std::vector<long long>{1, 2, 3}), ids(feed(dashboard, "", page + "&chat=letras")));
  EXPECT_EQ((std::vector<long long>{1, 2, 3}), ids(feed(dashboard, "", page + "&q=%25")));
}

// The rule form is checked whole: any refusal is a notice and stores nothing;
// a form that passes is stored as a whole.
TEST(DashboardRules, TheRuleFormIsRefusedWholeOrStoredWhole) {
  TempDir dir;
  Dashboard dashboard(dir.path());
  add_chats(dashboard);
  dashboard.set("keyword", "pix, /iphone ?1[45]/");
  auto client = dashboard.client();
  auto post = [&](const std::string& body) {
    return client.Post("/regras", body, "application/x-www-form-urlencoded");
  };
  auto stored = [&] {
    auto db = dashboard.db();
    SQLite::Statement st(db, "SELECT (SELECT group_concat(key||'='||value) FROM settings WHERE key IN "
                             "('exclusion_words','ignore_accents','quiet_hours_start','quiet_hours_end')) || ' | ' || "
                             "COALESCE((SELECT group_concat(keyword||':'||exclusions||':'||chats_limited) "
                             "FROM keyword_rules),'') || ' | ' || "
                             "COALESCE((SELECT group_concat(keyword||':'||chat_id) FROM keyword_chats),'')");
    st.executeStep();
    return st.getColumn(0).isNull() ? std::string("<none>") : st.getColumn(0).getString();
  };
  const std::string good =
      "exclusions=sorteio&ignore_accents=1&quiet_start=23%3A00&quiet_end=07%3A00"
      "&rule_keyword=pix&rule_exclusions_0=patrocinado&rule_limited_0=1&rule_chats_0=-1001"
      "&rule_keyword=%2Fiphone+%3F1%5B45%5D%2F&rule_exclusions_1=";
  auto saved = post(good);
  ASSERT_EQ("Regras dos alertas salvas.", notice_of(saved));
  const std::string after_good = stored();
  EXPECT_NE(after_good.find("pix:patrocinado:1 | pix:-1001"), std::string::npos) << after_good;
  EXPECT_NE(after_good.find("quiet_hours_start=23:00"), std::string::npos) << after_good;

  struct Case {
    std::string body, notice;
  } cases[] = {
      {"exclusions=%2F%28%2F", "/(/"},
      {"quiet_start=23%3A00", "Informe o início e o fim do horário de silêncio, ou deixe os dois em branco."},
      {"quiet_start=25%3A00&quiet_end=07%3A00", "Horário de silêncio inválido: use horas no formato HH:MM."},
      {"quiet_start=07%3A00&quiet_end=07%3A00", "O início e o fim do horário de silêncio precisam ser diferentes."},
      {"rule_keyword=boleto", "A palavra “boleto” não está mais na lista."},
      {"rule_keyword=pix&rule_limited_0=1&rule_chats_0=-1002", "Só os grupos monitorados podem ser escolhidos"},
      {"rule_keyword=pix&rule_limited_0=1&rule_chats_0=abc", "Só os grupos monitorados podem ser escolhidos"},
      {"rule_keyword=pix&rule_limited_0=1", "Escolha ao menos um grupo para a palavra “pix”"},
      {"rule_keyword=pix&rule_exclusions_0=%2F%5B%2F", "/[/"},
  };
  for (const Case& c : cases) {
    auto refused = post(c.body + "&exclusions=outra");
    EXPECT_NE(notice_of(refused).find(c.notice), std::string::npos) << c.body << " → " << notice_of(refused);
    EXPECT_EQ(after_good, stored()) << c.body;
  }
  // A keyword refused the same way by the keyword forms.
  auto bad_keyword = client.Post("/grupos", "keyword=pix%2C+%2Fa%28%2F&chat_ids=-1001", "application/x-www-form-urlencoded");
  EXPECT_NE(notice_of(bad_keyword).find("/a(/"), std::string::npos) << notice_of(bad_keyword);
  EXPECT_EQ("pix, /iphone ?1[45]/", dashboard.get("keyword"));

  // Muting from an alert with a sender, and removing it again.
  {
    auto db = dashboard.db();
    db.exec("INSERT INTO occurrences(id,chat_id,message_id,chat_name,author,message,keyword,sender_id) "
            "VALUES(7,-1001,1,'Um','Robô','pix','pix',503),(8,-1001,2,'Um','Sem id','pix','pix',NULL)");
  }
  EXPECT_EQ("Autor silenciado: Robô. As mensagens dele não geram mais alertas.",
            notice_of(client.Post("/alertas/7/silenciar-autor")));
  EXPECT_EQ("Este alerta não tem um autor que possa ser silenciado.", notice_of(client.Post("/alertas/8/silenciar-autor")));
  auto page = client.Get("/?view=palavras");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("action=\"/autores/503/remover\""), std::string::npos);
  EXPECT_NE(notice_of(client.Post("/autores/503/remover")).find("Autor removido dos silenciados"), std::string::npos);
  EXPECT_EQ("Este autor já não estava silenciado.", notice_of(client.Post("/autores/503/remover")));
}

}  // namespace
}  // namespace zf::testing
