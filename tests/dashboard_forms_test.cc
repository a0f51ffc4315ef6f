// Forms as a hostile client sends them: every field is read before anything
// is written, a bad one refuses the whole form, and no value of any form
// makes the dashboard fail.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/dashboard_test_fixture.h"

namespace zf::testing {
namespace {

constexpr const char* kForm = "application/x-www-form-urlencoded";
constexpr const char* kBadChats =
    "A lista de grupos enviada não é válida. Atualize a página e escolha os grupos novamente.";
constexpr const char* kControl =
    "As palavras monitoradas têm caracteres de controle (como tabulação ou caracteres invisíveis). "
    "Digite-as novamente, uma por linha ou separadas por vírgula.";

std::vector<long long> selected(Dashboard& dashboard) {
  auto db = dashboard.db();
  SQLite::Statement st(db, "SELECT chat_id FROM chats WHERE selected=1 ORDER BY chat_id");
  std::vector<long long> ids;
  while (st.executeStep()) ids.push_back(st.getColumn(0).getInt64());
  return ids;
}

std::map<std::string, std::string> offline_env() {
  return {{"ZELOR_TEST_MONITOR_COMMAND", stand_in_monitor()},
          {"ZELOR_TELEGRAM_BOT_API_BASE", "http://127.0.0.1:1/"},
          {"ZELOR_TDJSON_PATH", "/nonexistent/libtdjson.so"},
          {"ZELOR_TEST_UPDATE_FEED", "https://127.0.0.1:1/feed"}};
}

TEST(ScopeForms, ARefusedFieldStoresNothingOfTheForm) {
  TempDir dir;
  Dashboard dashboard(dir.path(), offline_env());
  dashboard.db().exec("INSERT INTO chats(chat_id,name,kind,selected) VALUES(-1001,'Um','grupo',1),(-1002,'Dois','grupo',0)");
  dashboard.set("keyword", "pix");
  dashboard.set("monitor_enabled", "0");
  auto client = dashboard.client();

  const struct {
    const char* path;
    const char* body;
    const char* notice;
  } cases[] = {
      {"/grupos", "keyword=novo&chat_ids=abc", kBadChats},
      {"/grupos", "keyword=novo&chat_ids=", kBadChats},
      {"/grupos", "keyword=novo&chat_ids=-1001x", kBadChats},
      {"/grupos", "keyword=novo&chat_ids=99999999999999999999", kBadChats},
      {"/grupos", "keyword=novo&chat_ids=-1002&chat_ids=1%2C2", kBadChats},
      {"/configuracoes", "keyword=novo&groups_included=1&chat_ids=abc", kBadChats},
      {"/configuracoes", "keyword=novo&groups_included=1&chat_ids=-1002&chat_ids=", kBadChats},
      {"/grupos", "keyword=no%00vo&chat_ids=-1002", kControl},
      {"/grupos", "keyword=bug%09erro&chat_ids=-1002", kControl},
      {"/grupos", "keyword=bug%0Derro&chat_ids=-1002", kControl},
      {"/grupos", "keyword=bug%1B%5B31m&chat_ids=-1002", kControl},
      {"/grupos", "keyword=bug%7F&chat_ids=-1002", kControl},
      {"/grupos", "keyword=bug%C2%85erro&chat_ids=-1002", kControl},
      {"/configuracoes", "keyword=no%00vo&groups_included=1&chat_ids=-1002", kControl},
      {"/configuracoes", "keyword=+&groups_included=1&chat_ids=-1002", "Informe ao menos uma palavra."},
  };
  for (const auto& c : cases) {
    auto res = client.Post(c.path, c.body, kForm);
    ASSERT_TRUE(res) << c.body;
    EXPECT_EQ(302, res->status) << c.body;
    EXPECT_EQ(c.notice, notice_of(res)) << c.body;
    EXPECT_EQ(1u, location_params(res).count("view")) << c.body;
    EXPECT_EQ("pix", dashboard.get("keyword")) << c.body;
    EXPECT_EQ((std::vector<long long>{-1001}), selected(dashboard)) << c.body;
    EXPECT_EQ("0", dashboard.get("monitor_enabled")) << c.body;
  }

  // A multipart form is read by the same checks.
  httplib::MultipartFormDataItems multipart = {{"keyword", std::string("no\0vo", 5), "", ""},
                                               {"chat_ids", "-1002", "", ""}};
  EXPECT_EQ(kControl, notice_of(client.Post("/grupos", multipart)));
  EXPECT_EQ("pix", dashboard.get("keyword"));

  // The line breaks of a browser's text area are no control characters.
  auto lines = client.Post("/grupos", "keyword=boleto%0D%0Apix%0Abug&chat_ids=%2B-1002", kForm);
  EXPECT_EQ(kBadChats, notice_of(lines));
  lines = client.Post("/grupos", "keyword=boleto%0D%0Apix%0Abug&chat_ids=-1002", kForm);
  EXPECT_EQ("Grupos monitorados atualizados.", notice_of(lines));
  EXPECT_EQ("boleto\r\npix\nbug", dashboard.get("keyword"));
  EXPECT_EQ((std::vector<long long>{-1002}), selected(dashboard));
}

// A bot that Telegram cannot be asked about keeps its refusal: the keyword
// list and the selection are saved, the bot and the wish to monitor not.
TEST(ScopeForms, AnUnreachableBotStillSavesTheScope) {
  TempDir dir;
  Dashboard dashboard(dir.path(), offline_env());
  dashboard.db().exec("INSERT INTO chats(chat_id,name,kind,selected) VALUES(-1001,'Um','grupo',1),(-1002,'Dois','grupo',0)");
  dashboard.set("monitor_enabled", "0");
  auto res = dashboard.client().Post("/configuracoes", "keyword=pix&groups_included=1&chat_ids=-1002&bot_token=1%3Aabc",
                                     kForm);
  EXPECT_EQ("Não foi possível conectar o bot. Confira o token.", notice_of(res));
  EXPECT_EQ("pix", dashboard.get("keyword"));
  EXPECT_EQ((std::vector<long long>{-1002}), selected(dashboard));
  EXPECT_EQ("0", dashboard.get("monitor_enabled"));
  EXPECT_EQ(std::nullopt, dashboard.get("bot_token"));
}

// Every route that takes input, with numbers that do not read, empty items,
// huge values, repeated fields and broken encodings: refused or answered,
// never a server error.
TEST(FormRoutes, MalformedValuesNeverFailTheServer) {
  TempDir dir;
  Dashboard dashboard(dir.path(), offline_env());
  dashboard.db().exec("INSERT INTO chats(chat_id,name,kind,selected) VALUES(-1001,'Um','grupo',1)");
  auto client = dashboard.client();
  client.set_read_timeout(60);
  // As the page's own script sends them, so that the request guard lets
  // them reach the routes.
  const httplib::Headers page = {{"Origin", dashboard.origin()}, {"X-Requested-With", "XMLHttpRequest"}};

  const std::string huge_number = "99999999999999999999999999999999";
  const std::string huge_text(1'500'000, 'x');
  const std::vector<std::string> bodies = {
      "keyword=novo&chat_ids=abc&groups_included=1&api_id=abc&api_hash=h&phone=11&code=abc&password=x"
      "&bot_token=abc&enabled=abc&notify=abc&automatic=abc&version=abc&confirmation=abc",
      "keyword=novo&chat_ids=" + huge_number + "&groups_included=1&api_id=" + huge_number +
          "&api_hash=h&phone=" + huge_number + "&code=" + huge_number + "&bot_token=" + huge_number + ":" +
          huge_number + "&enabled=" + huge_number + "&version=" + huge_number,
      "keyword=&chat_ids=&groups_included=&api_id=&api_hash=&phone=&code=&password=&bot_token=&enabled="
      "&notify=&automatic=&version=&confirmation=",
      "keyword=" + huge_text + "&chat_ids=-1001&groups_included=1",
      "api_id=1" + std::string(100'000, '1') + "&api_hash=" + huge_text.substr(0, 100'000) + "&phone=1&bot_token=1:" +
          huge_text.substr(0, 100'000) + "&version=" + huge_text.substr(0, 100'000),
      "keyword=a&keyword=b&chat_ids=-1001&chat_ids=-1001&chat_ids=x&groups_included=1&groups_included=1"
      "&enabled=1&enabled=0&notify=1&notify=0&confirmation=REMOVE&confirmation=R",
      "keyword=%zz%&chat_ids=%2&api_id=%FF%FE&phone=%00&code=%C0%80&bot_token=%E2%80%AE1:a&version=%ED%A0%80",
      "&&&===&keyword&chat_ids&=x",
  };
  const std::vector<std::string> posts = {
      "/grupos", "/grupos/desmarcar", "/palavras/limpar", "/configuracoes", "/alertas/1/excluir",
      "/alertas/" + huge_number + "/excluir", "/alertas/limpar", "/notificacoes/salvar-bot",
      "/notificacoes/testar-bot", "/notificacoes/excluir-bot", "/api/preferencias/notificacao-nativa",
      "/api/preferencias/som-nativo", "/api/som/testar", "/primeiros-passos/credenciais",
      "/primeiros-passos/codigo", "/primeiros-passos/senha", "/telegram/testar", "/grupos/atualizar",
      "/sistema/inicializacao", "/sistema/atualizacoes/verificar", "/sistema/atualizacoes/preferencias",
      "/sistema/atualizacoes/adiar", "/sistema/atualizacoes/instalar", "/sistema/desinstalar", "/backup/restaurar",
      "/monitor/start", "/monitor/stop", "/monitor/" + huge_number};
  for (const std::string& path : posts) {
    for (const std::string& body : bodies) {
      auto res = client.Post(path, page, body, kForm);
      ASSERT_TRUE(res) << path << " " << body.substr(0, 80);
      EXPECT_LT(res->status, 500) << path << " " << body.substr(0, 80);
    }
    // JSON bodies and broken multipart forms too.
    for (const auto& [body, type] : std::vector<std::pair<std::string, std::string>>{
             {"{\"enabled\":", "application/json"},
             {std::string(5000, '[') , "application/json"},
             {"{\"enabled\":" + huge_number + "}", "application/json"},
             {"[1,2]", "application/json"},
             {"--x\r\nContent-Disposition: form-data; name=\"keyword\"\r\n\r\nno\0vo", "multipart/form-data; boundary=x"},
             {"garbage", "multipart/form-data"}}) {
      auto res = client.Post(path, page, body, type);
      ASSERT_TRUE(res) << path << " " << body.substr(0, 40);
      EXPECT_LT(res->status, 500) << path << " " << body.substr(0, 40);
    }
  }
  const std::vector<std::string> gets = {
      "/?view=" + huge_number + "&q=%00%zz&chat=" + huge_number + "&step=%FF&notice=" + huge_text.substr(0, 4000),
      "/?chat=abc&chat=1&q=a&q=b&before=abc&before_id=" + huge_number,
      "/?chat=-1001x&q=" + huge_text.substr(0, 4000),
      "/api/alertas?after=" + huge_number,
      "/api/alertas?after=-5&after=abc",
      "/alertas/" + huge_number + "/abrir-telegram",
      "/alertas/1/abrir-telegram",
      "/sistema/atualizacoes/status",
  };
  for (const std::string& path : gets) {
    auto res = client.Get(path, {{"Referer", dashboard.origin() + "/?q=%00&chat=" + huge_number}});
    ASSERT_TRUE(res) << path.substr(0, 80);
    EXPECT_LT(res->status, 500) << path.substr(0, 80);
  }
}

// A stored link is outside input: only Telegram's own are written as links.
TEST(AlertLinks, OnlyTelegramLinksBecomeLinks) {
  TempDir dir;
  Dashboard dashboard(dir.path());
  auto db = dashboard.db();
  db.exec("INSERT INTO chats(chat_id,name,kind,selected,username) VALUES(-1001234,'Um','grupo',1,NULL)");
  db.exec(
      "INSERT INTO occurrences(chat_id,message_id,chat_name,author,message,keyword,message_link,message_date,"
      "detected_at) VALUES"
      "(-1001234,1,'Um','Ana','pix um','pix','javascript:alert(6)',strftime('%Y-%m-%dT%H:%M:%S+00:00','now'),"
      "datetime('now')),"
      "(-5,2,'Cinco','Ana','pix dois','pix','https://evil.example/x',strftime('%Y-%m-%dT%H:%M:%S+00:00','now'),"
      "datetime('now')),"
      "(-1001234,3,'Um','Ana','pix tres','pix','https://t.me/c/1/3',strftime('%Y-%m-%dT%H:%M:%S+00:00','now'),"
      "datetime('now')),"
      "(-5,4,'Cinco','Ana','pix quatro','pix','tg://privatepost?channel=5&post=4',"
      "strftime('%Y-%m-%dT%H:%M:%S+00:00','now'),datetime('now'))");

  auto page = dashboard.client().Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(std::string::npos, page->body.find("javascript:alert")) << "a stored link written into the page";
  EXPECT_EQ(std::string::npos, page->body.find("evil.example"));
  EXPECT_NE(std::string::npos, page->body.find("href=\"https://t.me/c/1234/1\""));  // built from the ids instead
  EXPECT_NE(std::string::npos, page->body.find("href=\"https://t.me/c/1/3\""));
  EXPECT_NE(std::string::npos, page->body.find("href=\"tg://privatepost?channel=5&amp;post=4\""));

  auto feed = dashboard.client().Get("/api/alertas", {{"X-Requested-With", "XMLHttpRequest"}});
  ASSERT_TRUE(feed);
  const nlohmann::json alerts = nlohmann::json::parse(feed->body)["alerts"];
  ASSERT_EQ(4u, alerts.size()) << feed->body;
  std::map<long long, nlohmann::json> links;
  for (const auto& alert : alerts) links[alert["id"].get<long long>()] = alert["message_link"];
  EXPECT_EQ("https://t.me/c/1234/1", links[1]);
  EXPECT_TRUE(links[2].is_null());
  EXPECT_EQ("https://t.me/c/1/3", links[3]);
  EXPECT_EQ("tg://privatepost?channel=5&post=4", links[4]);
}

}  // namespace
}  // namespace zf::testing
