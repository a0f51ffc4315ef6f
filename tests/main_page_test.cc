/*
 * Checks the dashboard's main page at two levels: text helpers called directly with tables of
 * inputs and expected results, and the page with its history routes, served over loopback HTTP
 * from a real SQLite store. For the second, the MainPageRoute fixture empties the tables, plugs in
 * stub services and runs the server on its own thread; a test inserts rows, requests a page and
 * searches the HTML, JSON or CSV it gets back. Local time is set to UTC-3, so expected clock times
 * lie three hours behind the stored ones. The store file is shared by the whole process, which
 * makes the reset in SetUp necessary.
 */
#include "dashboard/main_page.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <ctime>
#include <memory>
#include <regex>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>
#include <httplib.h>
#include <kainjow/mustache.hpp>

#include "dashboard/alert_history.h"
#include "dashboard/process_env.h"
#include "dashboard/server.h"
#include "platform/time_text.h"
#include "storage/main_page_queries.h"
#include "storage/storage.h"
#include "tests/local_time_zone.h"
#include "test_support.h"

namespace zf::dashboard {
namespace {

using std::chrono::system_clock;
using zf::testing::TempDir;

// Local time of the tests: UTC-3 all year (no daylight saving time).
void use_brazil_time() { testing::use_local_time_zone("BRT3"); }

// std::tm counts years from 1900 and months from 0, so June 2026 becomes 126 and 5. The fields are
// converted as UTC, which keeps the result independent of the zone the tests set.
system_clock::time_point utc(int year, int month, int day, int hour, int minute, int second = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return system_clock::from_time_t(platform::from_utc_parts(tm));
}

std::string utc_text(system_clock::time_point t) { return platform::sql_utc(t); }

TEST(MainPageLinks, ShareLinksUseTwoEncodings) {
  // The inputs hold the characters on which the two encodings differ. WhatsApp's text writes a
  // space as %20 and keeps "/", Telegram's writes "+" and %2F. Both must turn "&" into %26 and "%"
  // into %25, or the chat name would end the parameter and "50% " would read as a broken escape.
  const ShareLinks with_link = share_links("bug", "Ofertas & Cia", "50% off/hoje", "https://t.me/c/1/2");
  EXPECT_EQ(with_link.whatsapp,
            "https://wa.me/?text=%F0%9F%9A%A8%20Alerta%20do%20Zelor%20Fenwa%0Abug%20em%20Ofertas%20%26%20Cia%0A%0A"
            "50%25%20off/hoje%0A%0Ahttps%3A//t.me/c/1/2");
  EXPECT_EQ(with_link.telegram,
            "https://t.me/share/url?url=https%3A%2F%2Ft.me%2Fc%2F1%2F2&text=%F0%9F%9A%A8+Alerta+do+Zelor+Fenwa%0A"
            "bug+em+Ofertas+%26+Cia%0A%0A50%25+off%2Fhoje");

  // No link: nothing appended for WhatsApp, an empty url for Telegram; empty
  // keyword and chat name read "BUG" and "grupo".
  const ShareLinks without = share_links("", "", "", std::nullopt);
  // The two line breaks before the message stay even when the message is empty, so both texts end
  // in %0A%0A.
  EXPECT_EQ(without.whatsapp, "https://wa.me/?text=%F0%9F%9A%A8%20Alerta%20do%20Zelor%20Fenwa%0ABUG%20em%20grupo%0A%0A");
  EXPECT_EQ(without.telegram,
            "https://t.me/share/url?url=&text=%F0%9F%9A%A8+Alerta+do+Zelor+Fenwa%0ABUG+em+grupo%0A%0A");
}

TEST(MainPageText, DeliveryChannels) {
  // Channels appear in the order of the JSON text: with saved_messages written first, "Mensagens
  // Salvas" comes before "Bot", which a parser that sorts its keys would turn round. A failed
  // channel is left out, an unknown name is shown as it is, and empty or malformed details give an
  // empty text instead of an error.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"bot": "failed: ConnectionError", "desktop": "delivered"})", "Computador"},
      {R"({"bot": "delivered", "desktop": "delivered", "saved_messages": "delivered"})",
       "Bot, Computador, Mensagens Salvas"},
      {R"({"saved_messages": "delivered", "bot": "delivered"})", "Mensagens Salvas, Bot"},
      {R"({"pombo": "delivered", "bot": "failed"})", "pombo"},
      {"{}", ""},
      {"", ""},
      {"{not json", ""},
  };
  for (const auto& [details, expected] : cases) EXPECT_EQ(delivery_channels(details), expected) << details;
}

TEST(MainPageText, FormatBrazilDatetime) {
  use_brazil_time();
  // A value without an offset is read as UTC, so 14:07 becomes 11:07, while 14:07-03:00 is 17:07
  // UTC and shows as 14:07 again. A bare date means midnight UTC and lands at 21:00 on the day
  // before. Text that is no date comes back unchanged, and so does February 30, which must not
  // roll over into March.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"2026-03-05 14:07:09", "05/03/2026 11:07"},
      {"2026-03-05T14:07:09Z", "05/03/2026 11:07"},
      {"2026-03-05T14:07:09.123456+00:00", "05/03/2026 11:07"},
      {"2026-03-05T14:07:09-03:00", "05/03/2026 14:07"},
      {"2026-01-01 01:30", "31/12/2025 22:30"},
      {"2026-03-05", "04/03/2026 21:00"},
      {"", "—"},
      {std::nullopt, "—"},
      {"ontem à noite", "ontem à noite"},
      {"2026-02-30 10:00:00", "2026-02-30 10:00:00"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(format_brazil_datetime(value), expected) << value.value_or("(absent)");
}

TEST(MainPageText, TutorialVideoAddress) {
  // The video id has eleven characters: in "AbCdEfGhI_-xyz" the last three are cut off, and
  // "curto" is too short. Text around the address and further parameters are dropped. The
  // "youtuXbe" case fails if the dot of the host name is matched as a wildcard.
  const std::pair<std::string, std::string> cases[] = {
      {"https://youtu.be/AbCdEfGhI_-", "https://www.youtube-nocookie.com/embed/AbCdEfGhI_-?rel=0"},
      {"  https://www.youtube.com/watch?v=AbCdEfGhI_-&t=30s ", "https://www.youtube-nocookie.com/embed/AbCdEfGhI_-?rel=0"},
      {"veja youtube.com/shorts/AbCdEfGhI_-xyz", "https://www.youtube-nocookie.com/embed/AbCdEfGhI_-?rel=0"},
      {"https://www.youtube.com/embed/AbCdEfGhI_-", "https://www.youtube-nocookie.com/embed/AbCdEfGhI_-?rel=0"},
      {"https://youtuXbe/AbCdEfGhI_-", ""},
      {"https://youtu.be/curto", ""},
      {"https://example.com/video", ""},
      {"", ""},
  };
  for (const auto& [address, expected] : cases) EXPECT_EQ(bot_tutorial_embed_url(address), expected) << address;
}

TEST(MainPageText, TelegramDownloadPerSystem) {
  EXPECT_EQ(telegram_download_link(platform::System::kWindows), "https://telegram.org/dl/desktop/win64");
  EXPECT_EQ(telegram_download_link(platform::System::kMacos), "https://desktop.telegram.org/download?os=macos");
  EXPECT_EQ(telegram_download_link(platform::System::kLinux), "https://desktop.telegram.org/");
}

// Matching has to run on the raw text, with the pieces escaped afterwards. In "Tom &amp; Jerry &
// amp" the first "&" becomes an entity and the "amp" typed after it is marked, but the "amp"
// inside the entity made from the lone "&" is not. Matches ignore case and need a word boundary:
// "erros" stays unmarked for "Erro", and "<b>" is not found in "<b>c". Bytes that are not valid
// UTF-8 pass through.
TEST(MainPageText, MarkedKeywordNeverAddsMarkup) {
  // Texts and keywords full of markup: the marks fall where the monitor's
  // rules find the keyword in the text itself, never inside an entity.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"<script>alert(1)</script> bug", "script", "&lt;<mark>script</mark>&gt;alert(1)&lt;/<mark>script</mark>&gt; bug"},
      {"a <b> c", "<b>", "a <mark>&lt;b&gt;</mark> c"},
      {"a <b>c", "<b>", "a &lt;b&gt;c"},
      {"x </mark> y", "</mark>", "x <mark>&lt;/mark&gt;</mark> y"},
      {"Tom &amp; Jerry & amp", "amp", "Tom &amp;<mark>amp</mark>; Jerry &amp; <mark>amp</mark>"},
      {"a < b lt", "lt", "a &lt; b <mark>lt</mark>"},
      {"diz \"oi\"", "\"oi\"", "diz <mark>&quot;oi&quot;</mark>"},
      {"it's 'x'", "'x'", "it&apos;s <mark>&apos;x&apos;</mark>"},
      {"ERRO, erro e erros", "Erro", "<mark>ERRO</mark>, <mark>erro</mark> e erros"},
      {"\xff<b>bug\xfe", "bug", "\xff&lt;b&gt;<mark>bug</mark>\xfe"},
      {"<i>sem palavra</i>", "", "&lt;i&gt;sem palavra&lt;/i&gt;"},
  };
  for (const auto& [text, keyword, expected] : cases) {
    const std::string html = marked_message_html(text, keyword);
    EXPECT_EQ(html, expected) << text << " / " << keyword;
    // Without the marks it is the escaped text, which holds no "<" at all.
    std::string unmarked = std::regex_replace(html, std::regex("</?mark>"), "");
    // A "</mark>" typed in the message is already escaped at this point, so the expression above
    // removed only tags added by the function. What remains must equal the plain escaped text;
    // double escaping or a lost character shows up here.
    EXPECT_EQ(unmarked, kainjow::mustache::html_escape(text)) << text << " / " << keyword;
    EXPECT_EQ(unmarked.find('<'), std::string::npos);
  }
}

TEST(MainPageText, CsvFieldsForASpreadsheet) {
  // Two rules work together. A field that starts with "=", "+", "-", "@" or a tab gets an
  // apostrophe in front, so that a spreadsheet takes it as text and not as a formula; the same
  // characters further inside, as in "a=b-c", are left alone. A field with a semicolon, quote or
  // line break is quoted and its quotes doubled. The apostrophe goes in before the quoting, so it
  // ends up inside the quotes.
  const std::pair<std::string, std::string> cases[] = {
      {"Ofertas", "Ofertas"},
      {"", ""},
      {"a;b", "\"a;b\""},
      {"diz \"oi\"", "\"diz \"\"oi\"\"\""},
      {"linha 1\nlinha 2", "\"linha 1\nlinha 2\""},
      {"fim\r", "\"fim\r\""},
      {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
      {"+55 11", "'+55 11"},
      {"-1", "'-1"},
      {"@ana", "'@ana"},
      {"\tx", "'\tx"},
      {"a=b-c", "a=b-c"},
      {"'já citado", "'já citado"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(csv_field(text), expected) << text;

  // The parentheses list just the channels that delivered, so a partial delivery names
  // "Computador" and not the failed bot, and a failed one has no parentheses.
  EXPECT_EQ(delivery_result("delivered", R"({"bot": "delivered", "desktop": "delivered"})"), "Entregue (Bot, Computador)");
  EXPECT_EQ(delivery_result("partial", R"({"bot": "failed: TimeoutError", "desktop": "delivered"})"),
            "Entregue em parte (Computador)");
  EXPECT_EQ(delivery_result("failed", R"({"bot": "failed"})"), "Falhou");
  EXPECT_EQ(delivery_result("pending", "{}"), "Pendente");
  // The second member tells that counting stopped at its limit, which puts "mais de" before the
  // number. The values cover the singular, the last number without a dot (999) and one that needs
  // two dots.
  EXPECT_EQ(history_count_text({1}), "1 alerta encontrado");
  EXPECT_EQ(history_count_text({999}), "999 alertas encontrados");
  EXPECT_EQ(history_count_text({3000}), "3.000 alertas encontrados");
  EXPECT_EQ(history_count_text({1234567}), "1.234.567 alertas encontrados");
  EXPECT_EQ(history_count_text({10000, true}), "mais de 10.000 alertas encontrados");
}

// The real clock, with variables of the test's own (the page reads
// ZELOR_BOT_TOKEN and ZELOR_BOT_TUTORIAL_VIDEO through its Env). Set only
// between requests.
class PageEnv : public platform::EnvWrapper {
 public:
  PageEnv() : EnvWrapper(platform::Env::real()) {}
  // A name missing from vars counts as unset and is not looked up in the real environment, so a
  // bot token set on the developer's machine cannot change a result.
  std::optional<std::string> get_env(const std::string& name) override {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }
  // Server threads read this map without a lock. Changing it is fine once get() or page() has
  // returned, because the request has then been answered.
  std::map<std::string, std::string> vars;
};

// A real store file and GET / served over loopback HTTP.
class MainPageRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    use_brazil_time();
    // The store's path is fixed at first use, so one file serves the whole
    // process and each test starts from empty tables.
    static TempDir* dir = new TempDir();
    // The directory object is never deleted, so the file outlives the tests that share it. A path
    // already present in the environment is kept, and the tables emptied below are then those of
    // that store. The variable must be set before init_db() opens the file.
    if (!platform::get_env("ZELOR_DB_PATH")) testing::set_env("ZELOR_DB_PATH", dir->path() / "page.db");
    dashboard::use_env(platform::Env::real());
    storage::init_db();
    {
      storage::ClosingConnection conn;
      // Only the rows go: SQLite's id counter in sqlite_sequence keeps running from test to test.
      // A test that expects ids from 1 has to clear that table itself.
      for (const char* table : {"occurrences", "chats", "settings", "system_events"})
        conn.exec(std::string("DELETE FROM ") + table);
    }
    services_.env = &env_;
    services_.demo_mode = false;
    services_.monitor_running = [] { return true; };
    services_.startup_enabled = [] { return false; };
    services_.native_telegram_available = [] { return false; };
    // Counts the requests for a fresh check, so a test can tell which views ask the feed. The
    // state differs too: "current" after a fresh check, "not_checked" otherwise.
    services_.update_status = [this](bool fresh) {
      fresh_checks_ += fresh ? 1 : 0;
      return nlohmann::json{{"state", fresh ? "current" : "not_checked"},
                            {"current_version", "2.6.0"},
                            {"message", fresh ? "Seu Zelor Fenwa está atualizado." : "Clique para verificar se existe uma versão nova."},
                            {"checked_at", ""}};
    };
    services_.update_preferences = [] { return nlohmann::json{{"notify", true}, {"automatic", false}}; };
    // The dashboard's own server set-up (guard, no-cache hook) around GET /.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The set-up takes the port number, so the socket is bound to a free port first and listening
    // starts only later, after the routes are registered.
    configure_server(server_, port_);
    Router router(server_);
    router.get("/", main_page_handler(services_));
    router.get("/api/alertas/mais", more_alerts_route);
    router.get("/alertas/exportar", export_history);
    router.finish();
    // The loop after this waits until the server runs. Without it a very short test could call
    // stop() too early, when httplib ignores it, and TearDown would then wait in join() for ever.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  void TearDown() override {
    // stop() must come first, since the thread returns only when listening ends. Joining here also
    // makes sure that the server's thread is finished before the fixture's members, which the
    // handlers use, are destroyed.
    server_.stop();
    thread_.join();
  }

  httplib::Result get(const std::string& path, const httplib::Headers& headers = {}) {
    httplib::Client client("127.0.0.1", port_);
    return client.Get(path, headers);
  }
  // A "more" page as the page's script asks for it.
  nlohmann::json more(const std::string& query) {
    // The header marks a script's request; without it this route answers 403, as the end of the
    // MoreAlerts test checks.
    auto res = get("/api/alertas/mais" + query, {{"X-Requested-With", "XMLHttpRequest"}});
    EXPECT_TRUE(res && res->status == 200);
    return res ? nlohmann::json::parse(res->body) : nlohmann::json();
  }
  std::string page(const std::string& path) {
    auto res = get(path);
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed connection is
    // recorded here and the empty string returned, in which later searches find nothing.
    EXPECT_TRUE(res);
    if (!res) return "";
    EXPECT_EQ(res->status, 200);
    return res->body;
  }

  // Opens a connection of its own and closes it on return, so the change is committed before the
  // next request reads the store.
  static void sql(const std::string& statement) {
    storage::ClosingConnection conn;
    conn.exec(statement);
  }
  static void setting(const std::string& key, const std::string& value) {
    storage::ClosingConnection conn;
    // Tests write the same key several times, for example to blank it again, so an existing row is
    // updated; a plain INSERT would fail on the second write.
    auto stmt = conn.prepare("INSERT INTO settings(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value=excluded.value");
    stmt.bind(1, key);
    stmt.bind(2, value);
    stmt.exec();
  }
  // The defaults describe a delivered alert, so a test names just the fields it is about. The
  // default chat id is the prefix -100 followed by 1000, which is why its message links read
  // t.me/c/1000.
  struct Alert {
    std::int64_t chat_id = -1001000;
    std::int64_t message_id = 1;
    std::string chat_name = "Ofertas";
    std::string author = "Ana";
    std::string message = "mensagem";
    std::string keyword = "bug";
    std::optional<std::string> message_link;
    std::string detected_at;
    std::optional<int> delay;
    std::string status = "delivered";
    std::string details = "{}";
  };
  static void add(const Alert& a) {
    storage::ClosingConnection conn;
    auto stmt = conn.prepare(
        "INSERT INTO occurrences(chat_id, message_id, chat_name, author, message, keyword, message_link, "
        "detected_at, delay_seconds, delivery_status, delivery_details) VALUES(?,?,?,?,?,?,?,?,?,?,?)");
    stmt.bind(1, a.chat_id);
    stmt.bind(2, a.message_id);
    stmt.bind(3, a.chat_name);
    stmt.bind(4, a.author);
    stmt.bind(5, a.message);
    stmt.bind(6, a.keyword);
    // A parameter that is not bound is NULL in SQLite, so an alert without a link or delay stores
    // NULL rather than an empty text or 0.
    if (a.message_link) stmt.bind(7, *a.message_link);
    // An empty time stands for the current moment, which keeps the row inside the recent periods
    // the page counts.
    stmt.bind(8, a.detected_at.empty() ? utc_text(system_clock::now()) : a.detected_at);
    if (a.delay) stmt.bind(9, *a.delay);
    stmt.bind(10, a.status);
    stmt.bind(11, a.details);
    stmt.exec();
  }
  static int count(const std::string& haystack, const std::string& needle) {
    int n = 0;
    for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
  }

  PageEnv env_;
  MainPageServices services_;
  int fresh_checks_ = 0;
  DashboardServer server_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(MainPageRoute, AnswersWithNoCacheHeadersAndFallsBackToDashboard) {
  // An unknown view is answered with the dashboard and status 200, not with an error, while a
  // known name such as "backup" is kept.
  auto res = get("/?view=inexistente");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store, no-cache, must-revalidate, max-age=0");
  EXPECT_EQ(res->get_header_value("Pragma"), "no-cache");
  EXPECT_EQ(res->get_header_value("Expires"), "0");
  EXPECT_NE(res->body.find(R"(<body data-view="dashboard">)"), std::string::npos);
  EXPECT_NE(page("/?view=backup").find(R"(<body data-view="backup">)"), std::string::npos);
  httplib::Client client("127.0.0.1", port_);
  auto post = client.Post("/");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
}

TEST_F(MainPageRoute, SearchAndChatFilter) {
  sql("INSERT INTO chats(chat_id, name, kind, selected) VALUES(-1001000, 'Ofertas', 'canal', 1), (-2000, 'Amigos', 'grupo', 0)");
  add({.message_id = 1, .author = "Ana", .message = "preço com bug"});
  add({.chat_id = -2000, .message_id = 2, .chat_name = "Amigos", .author = "Bia", .message = "cupom 10%", .keyword = "cupom"});
  add({.chat_id = -2000, .message_id = 3, .chat_name = "Amigos", .author = "Caio", .message = "nada_aqui", .keyword = "promo"});
  // Counts history rows by their opening tag, so names that also appear in the chat selector or
  // the statistics do not count.
  const auto alerts = [&](const std::string& path) { return count(page(path), "<li class=\"alert\" data-id="); };

  EXPECT_EQ(alerts("/"), 3);
  EXPECT_EQ(alerts("/?q=%25"), 3);  // "%" keeps its wildcard meaning
  // "_" stands for any one character here, so all three rows match and not just "nada_aqui".
  EXPECT_EQ(alerts("/?q=_"), 3);
  EXPECT_EQ(alerts("/?q=CUPOM"), 1);
  EXPECT_EQ(alerts("/?q=%20bia%20"), 1);  // author, trimmed
  EXPECT_EQ(alerts("/?chat=-2000"), 2);
  EXPECT_EQ(alerts("/?chat=%20-2000%20&q=promo"), 1);
  // A chat value that is no number is ignored: all rows come back and the selector holds an empty
  // value, the same as without a filter.
  const std::string letters = page("/?chat=abc");
  EXPECT_EQ(count(letters, "<li class=\"alert\" data-id="), 3);
  EXPECT_NE(letters.find(R"(data-value="">)"), std::string::npos);
  EXPECT_NE(page("/?chat=-2000").find(R"(data-value="-2000">)"), std::string::npos);
  // Chosen chats first, then by name.
  const std::string options = page("/");
  // By name alone "Amigos" would come first; "Ofertas" precedes it because its selected flag is 1.
  EXPECT_LT(options.find(R"(<option value="-1001000">Ofertas)"), options.find(R"(<option value="-2000">Amigos)"));
}

TEST_F(MainPageRoute, HistoryRowsCarryChannelsLinksAndEscapedText) {
  // The rows below cover the ways to a link. Chat -1001000 has neither username nor stored link,
  // so its address is built from the id as /c/1000/7. Chat -1003000 has both. Chat -4000 is not in
  // this table and lacks the -100 prefix, so no link can be made for it.
  sql("INSERT INTO chats(chat_id, name, kind, selected, username) VALUES(-1001000, 'Ofertas', 'canal', 1, NULL), "
      "(-1003000, 'Público', 'canal', 1, '@publico')");
  add({.message_id = 7, .message = "<script>alert(1)</script> & bug",
       .details = R"({"bot": "failed: TimeoutError", "desktop": "delivered"})"});
  add({.chat_id = -4000, .message_id = 8, .chat_name = "Básico", .details = "{}"});
  add({.chat_id = -1003000, .message_id = 9, .message_link = "https://t.me/publico/9"});

  const std::string html = page("/");
  EXPECT_EQ(html.find("<script>alert(1)</script>"), std::string::npos);
  EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt; &amp; <mark>bug</mark>"), std::string::npos);
  EXPECT_NE(html.find(R"(<span class="channels">Computador</span>)"), std::string::npos);
  EXPECT_NE(html.find(R"(<span class="channels"></span>)"), std::string::npos);
  // -100 chat without username or stored link: the /c/ form and its app link.
  EXPECT_NE(html.find(R"(href="https://t.me/c/1000/7")"), std::string::npos);
  EXPECT_NE(html.find(R"(href="/alertas/)"), std::string::npos);
  // The stored link wins; the app link uses the chat's username.
  EXPECT_NE(html.find(R"(href="https://t.me/publico/9")"), std::string::npos);
  // Two rows with an app link, the basic group has neither link.
  EXPECT_EQ(count(html, "/abrir-telegram\""), 2);
  EXPECT_EQ(count(html, ">Abrir mensagem<"), 2);
  // The basic group still gets a share link, with an empty url. The "&" reads "&amp;" because the
  // address stands inside an HTML attribute.
  EXPECT_NE(html.find("https://t.me/share/url?url=&amp;text="), std::string::npos);
}

TEST_F(MainPageRoute, StatisticsAndKeywords) {
  const auto now = system_clock::now();
  sql("INSERT INTO chats(chat_id, name, selected) VALUES(1, 'a', 1), (2, 'b', 1), (3, 'c', 0)");
  // The list is split at semicolons and commas, blanks are trimmed and the empty entry between the
  // two commas is dropped, which leaves three chips. The text field shows the setting as typed; in
  // both places the markup is escaped.
  setting("keyword", "bug; cupom,, <b>promo</b>");
  // Alerts 1, 3 and 4 are under 24 hours old, which gives the 3 checked below. Alert 2, at 30
  // hours, misses that count but still falls in the seven days of the keyword and chat lists, so
  // "Ofertas" reaches 4. The typical delay comes from 1 and 2 seconds: the middle is 1.5 and is
  // shown as "2 s".
  add({.message_id = 1, .keyword = "", .detected_at = utc_text(now - std::chrono::hours(1)), .delay = 1});
  add({.message_id = 2, .keyword = "BUG", .detected_at = utc_text(now - std::chrono::hours(30)), .delay = 2});
  add({.message_id = 3, .keyword = "cupom", .detected_at = utc_text(now - std::chrono::hours(2)), .delay = 150});
  add({.message_id = 4, .keyword = "cupom", .detected_at = utc_text(now - std::chrono::hours(3)), .delay = 5,
       .status = "pending"});
  add({.message_id = 5, .chat_name = "Antigo", .detected_at = "2020-01-02 03:04:05", .delay = 9});

  const std::string html = page("/");
  EXPECT_NE(html.find(R"(<span class="value" id="stat-24h">3</span>)"), std::string::npos);
  EXPECT_NE(html.find(R"(<span class="value" id="stat-total">5</span>)"), std::string::npos);
  EXPECT_NE(html.find("<span class=\"value\">2</span>"), std::string::npos);  // chosen chats
  // Delays 1 and 2 qualify (150 is out of range, 4 is pending, 5 is too old).
  EXPECT_NE(html.find("<span class=\"value\">2 s</span>"), std::string::npos);
  EXPECT_NE(html.find("02/01/2020 00:04"), std::string::npos);  // first alert, local time
  // "" counts as BUG and joins the stored "BUG".
  EXPECT_NE(html.find("<li><span>BUG</span><span class=\"count\">2</span></li>"), std::string::npos);
  EXPECT_NE(html.find("<li><span>Ofertas</span><span class=\"count\">4</span></li>"), std::string::npos);
  EXPECT_EQ(html.find("<span>Antigo</span>"), std::string::npos);  // not in the last 7 days
  EXPECT_NE(html.find(R"(<li class="chip">bug</li><li class="chip">cupom</li><li class="chip">&lt;b&gt;promo&lt;/b&gt;</li>)"),
            std::string::npos);
  EXPECT_NE(html.find("bug; cupom,, &lt;b&gt;promo&lt;/b&gt;</textarea>"), std::string::npos);
}

TEST_F(MainPageRoute, OnboardingOpensByItselfOnlyWithoutAccount) {
  EXPECT_NE(page("/").find(R"(id="onboarding" data-step="welcome")"), std::string::npos);
  EXPECT_NE(page("/?step=code").find(R"(id="onboarding" data-step="code")"), std::string::npos);

  setting("onboarding_completed", "1");
  EXPECT_EQ(page("/").find(R"(id="onboarding")"), std::string::npos);
  // An empty value counts as not completed. Clearing it first makes the account id alone
  // responsible for the closed dialog in the next check.
  setting("onboarding_completed", "");
  setting("telegram_user_id", "42");
  EXPECT_EQ(page("/").find(R"(id="onboarding")"), std::string::npos);
  // The explicit parameter opens the dialog even though an account is set, at the step the address
  // names.
  EXPECT_NE(page("/?onboarding=1&step=password&notice=Senha%20errada").find(R"(id="onboarding" data-step="password")"),
            std::string::npos);
  EXPECT_NE(page("/?notice=%3Cb%3Eoi").find(">&lt;b&gt;oi</p>"), std::string::npos);
}

TEST_F(MainPageRoute, AccountBotAndUpdateValues) {
  const std::string fresh_install = page("/");
  EXPECT_NE(fresh_install.find("Conta não confirmada"), std::string::npos);
  EXPECT_NE(fresh_install.find("Nenhum bot conectado"), std::string::npos);

  setting("telegram_user_id", "42");
  setting("telegram_username", "@ana");
  // The token has blanks around it, which must not keep the bot from counting as connected. No
  // chat is saved, so the account id set above serves as the target.
  env_.vars["ZELOR_BOT_TOKEN"] = "  123:abc ";
  const std::string env_bot = page("/?view=sistema");
  EXPECT_NE(env_bot.find("<strong>@ana</strong>"), std::string::npos);
  EXPECT_NE(env_bot.find("Bot conectado"), std::string::npos);
  // Two pages have been served by now, the dashboard and "sistema", and neither may have started a
  // fresh check.
  EXPECT_EQ(fresh_checks_, 0);

  // Only the notifications view asks the feed.
  const std::string notifications = page("/?view=notificacoes");
  EXPECT_EQ(fresh_checks_, 1);
  EXPECT_NE(notifications.find(R"(id="updates" data-state="current")"), std::string::npos);
  EXPECT_NE(notifications.find(R"(name="notify" value="1" checked)"), std::string::npos);
  EXPECT_NE(notifications.find(R"(name="automatic" value="1">)"), std::string::npos);
}

// The page calls the bot connected exactly when the monitor would send to it.
TEST_F(MainPageRoute, BotConnectedFollowsTheMonitorsTarget) {
  // A bot needs two things: a token, saved or from the environment, and a target, either the saved
  // chat or the account id. The rows leave out one or the other in turn; a token of blanks counts
  // as none.
  struct Case {
    const char *token, *chat, *user, *env;
    bool connected;
  } cases[] = {
      {"", "", "", nullptr, false},
      {"123:abc", "77", "", nullptr, true},
      {"123:abc", "", "", nullptr, false},
      {"", "", "42", " 123:abc ", true},
      {"", "", "42", "  ", false},
      {"", "", "", "123:abc", false},
      // The monitor sends these too: to the account, and with the
      // environment's token to the saved chat.
      {"123:abc", "", "42", nullptr, true},
      {"", "77", "", "123:abc", true},
  };
  // Every round writes the three settings and sets or erases the variable, so nothing carries over
  // from the row before.
  for (const auto& c : cases) {
    setting("bot_token", c.token);
    setting("bot_chat_id", c.chat);
    setting("telegram_user_id", c.user);
    if (c.env) env_.vars["ZELOR_BOT_TOKEN"] = c.env;
    else env_.vars.erase("ZELOR_BOT_TOKEN");
    const std::string html = page("/?view=notificacoes");
    EXPECT_EQ(html.find("Nenhum bot conectado") == std::string::npos, c.connected)
        << c.token << "|" << c.chat << "|" << c.user << "|" << (c.env ? c.env : "(unset)");
  }
}

TEST_F(MainPageRoute, HourlyActivityCountsLocalHours) {
  // 14:35 local (UTC-3) is 17:35 UTC.
  const auto now = utc(2026, 6, 10, 17, 35);
  // 02:50 is only 11 hours 45 minutes before 14:35 and still drops out: the period covers twelve
  // clock hours, the running one included, and so begins at 03:00 sharp instead of 02:35.
  add({.message_id = 1, .detected_at = utc_text(utc(2026, 6, 10, 5, 50))});   // 02:50 local: outside
  add({.message_id = 2, .detected_at = utc_text(utc(2026, 6, 10, 6, 0))});    // 03:00 local
  add({.message_id = 3, .detected_at = utc_text(utc(2026, 6, 10, 17, 10))});  // 14:10 local
  add({.message_id = 4, .detected_at = utc_text(utc(2026, 6, 10, 17, 30))});  // 14:30 local
  // Falls in the same clock hour as the two alerts above. It would raise the last value to 3 if
  // hours were grouped without their date.
  add({.message_id = 5, .detected_at = utc_text(utc(2026, 6, 9, 17, 30))});   // a day earlier

  // The query and the grouping are called directly because both take the time as an argument,
  // which lets the test fix it at 14:35; a request to the server offers no such argument.
  const HourlyActivity activity = hourly_activity(storage::read_main_page({.now = now}).alerts_per_hour, now);
  ASSERT_EQ(activity.labels.size(), 12u);
  EXPECT_EQ(activity.labels.front(), "03:00");
  EXPECT_EQ(activity.labels[1], "04:00");
  EXPECT_EQ(activity.labels.back(), "14:00");
  EXPECT_EQ(activity.values, (std::vector<std::int64_t>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}));
}

// data-id of each history row, in page order.
std::vector<std::int64_t> row_ids(const std::string& html) {
  std::vector<std::int64_t> ids;
  // Compiled once, since building a std::regex is slow. It repeats the row's opening tag exactly,
  // so a change to that markup in the page makes the list come back empty.
  static const std::regex kRow(R"re(<li class="alert" data-id="(\d+)">)re");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), kRow); it != std::sregex_iterator(); ++it)
    ids.push_back(std::stoll((*it)[1].str()));
  return ids;
}

TEST_F(MainPageRoute, MoreAlertsContinueThePageWithoutGapsOrRepeats) {
  // 45 alerts whose times run against their ids, three to a second: only
  // the order by time and then id gives pages that join up.
  sql("DELETE FROM sqlite_sequence");  // ids from 1
  // The second is (i * 7) % 15, and since 7 and 15 share no factor, each value from 0 to 14 occurs
  // three times. Ids 2, 17 and 32 all get second 14, for example. Odd ids belong to chat -2000,
  // and ids divisible by 3 say "outra" instead of "cupom"; the filters below rely on this.
  sql("INSERT INTO occurrences(chat_id, message_id, chat_name, author, message, keyword, detected_at) "
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 45) "
      "SELECT CASE WHEN i % 2 THEN -2000 ELSE -3000 END, i, 'Grupo', 'Ana', "
      "CASE WHEN i % 3 THEN 'cupom ' || i ELSE 'outra ' || i END, 'promo', "
      "printf('2026-01-01 10:00:%02d', (i * 7) % 15) FROM n");
  std::vector<std::pair<int, std::int64_t>> expected;  // (second, id), newest first
  for (int i = 1; i <= 45; ++i) expected.emplace_back((i * 7) % 15, i);
  // Sorting through reverse iterators gives descending order, by second and then by id. The list
  // therefore starts with ids 32, 17 and 2.
  std::sort(expected.rbegin(), expected.rend());
  const auto ids_of = [](const std::vector<std::pair<int, std::int64_t>>& rows, std::size_t from, std::size_t to) {
    std::vector<std::int64_t> ids;
    for (std::size_t k = from; k < std::min(to, rows.size()); ++k) ids.push_back(rows[k].second);
    return ids;
  };

  const std::string first = page("/");
  EXPECT_EQ(row_ids(first), ids_of(expected, 0, 20));
  // The link names the last row shown. Here that is id 29 at second 8, and the page break splits
  // that second: 44 and 29 are on the first page, 14 opens the next. A position made of the time
  // alone would skip 14 or repeat 29.
  const std::string after_20 = "antes=" + std::to_string(expected[19].second);
  EXPECT_NE(first.find(R"(id="more-alerts" href="/?)" + after_20 + "#historico\">Mostrar mais alertas</a>"),
            std::string::npos);
  EXPECT_NE(first.find(">45 alertas encontrados</p>"), std::string::npos);

  const nlohmann::json second = more("?" + after_20);
  EXPECT_EQ(row_ids(second["html"]), ids_of(expected, 20, 40));
  const std::string after_40 = "antes=" + std::to_string(expected[39].second);
  EXPECT_EQ(second["more_link"], "/?" + after_40 + "#historico");
  const nlohmann::json last = more("?" + after_40);
  EXPECT_EQ(row_ids(last["html"]), ids_of(expected, 40, 45));
  // The last five rows do not fill a page, and a null link tells the script that nothing follows.
  EXPECT_TRUE(last["more_link"].is_null());

  // Without the script the link is a page of its own with the same rows.
  const std::string plain = page("/?" + after_20);
  EXPECT_EQ(row_ids(plain), ids_of(expected, 20, 40));
  EXPECT_NE(plain.find(R"(<a href="/#historico">Voltar aos mais recentes</a>)"), std::string::npos);
  EXPECT_NE(plain.find(">45 alertas encontrados</p>"), std::string::npos);
  // A position that is no number is ignored and the first page is shown.
  EXPECT_EQ(row_ids(page("/?antes=abc")), ids_of(expected, 0, 20));

  // The search and the chat filter carry over, and the count follows them.
  std::vector<std::pair<int, std::int64_t>> filtered;
  for (const auto& row : expected)
    if (row.second % 2 == 1 && row.second % 3 != 0) filtered.push_back(row);
  // Of the 23 odd ids up to 45, eight are divisible by 3, which leaves 15. That is less than a
  // page of 20, so no link to more alerts may appear. The export link carries the search without
  // its trailing blank.
  ASSERT_EQ(filtered.size(), 15u);
  const std::string search = page("/?q=CUPOM%20&chat=-2000");
  EXPECT_EQ(row_ids(search), ids_of(filtered, 0, 15));
  EXPECT_EQ(search.find("id=\"more-alerts\""), std::string::npos);
  EXPECT_NE(search.find(">15 alertas encontrados</p>"), std::string::npos);
  EXPECT_NE(search.find(R"(href="/alertas/exportar?q=CUPOM&amp;chat=-2000")"), std::string::npos);
  // The position is id 17, a row of the other chat that this filter excludes. It still works as a
  // position because only its place in the order matters.
  const nlohmann::json from_search = more("?q=outra&chat=-3000&antes=" + std::to_string(filtered[0].second));
  for (const std::int64_t id : row_ids(from_search["html"])) EXPECT_TRUE(id % 2 == 0 && id % 3 == 0) << id;

  // The JSON route answers scripts only, like the other script routes.
  auto plain_request = get("/api/alertas/mais?" + after_20);
  ASSERT_TRUE(plain_request);
  EXPECT_EQ(plain_request->status, 403);
}

TEST_F(MainPageRoute, CountUsesThousandsSeparatorBoundsSearchesAndHidesWhenNothingMatches) {
  sql("INSERT INTO occurrences(chat_id, message_id, chat_name, author, message, keyword) "
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
      "SELECT -2000, i, 'Grupo', 'Ana', 'mensagem ' || i, 'bug' FROM n");
  EXPECT_NE(page("/").find(R"(<p class="muted" id="history-count" data-if="3.000 alertas encontrados">3.000 alertas encontrados</p>)"),
            std::string::npos);
  // Just one of the 3,000 messages contains this number, which gives the singular form.
  EXPECT_NE(page("/?q=mensagem%202999").find(">1 alerta encontrado</p>"), std::string::npos);
  const std::string none = page("/?chat=-1");
  EXPECT_NE(none.find(R"(id="history-count" data-if="">)"), std::string::npos);
  EXPECT_NE(none.find("Nenhum alerta encontrado."), std::string::npos);

  // Past 10,000 a search stops counting; the whole history and a chat do not.
  sql("INSERT INTO occurrences(chat_id, message_id, chat_name, author, message, keyword) "
      "WITH RECURSIVE n(i) AS (SELECT 3001 UNION ALL SELECT i + 1 FROM n WHERE i < 10050) "
      "SELECT -2000, i, 'Grupo', 'Ana', 'mensagem ' || i, 'bug' FROM n");
  // The 7,050 rows added above bring the total to 10,050, just past the limit, and all of them
  // contain "mensagem". The whole history and the chat filter show the exact figure; the search
  // with the same matches says "mais de 10.000".
  EXPECT_NE(page("/").find(">10.050 alertas encontrados</p>"), std::string::npos);
  EXPECT_NE(page("/?chat=-2000").find(">10.050 alertas encontrados</p>"), std::string::npos);
  EXPECT_NE(page("/?q=mensagem").find(">mais de 10.000 alertas encontrados</p>"), std::string::npos);
}

// RFC 4180 records with ";" between fields.
std::vector<std::vector<std::string>> parse_csv(std::string_view text) {
  // Starts with one record holding one empty field, so the loop has a field to append to from the
  // first character on.
  std::vector<std::vector<std::string>> records(1, std::vector<std::string>(1));
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Fetched anew for each character, because adding a field or record may move the strings in
    // memory and leave an older reference dangling.
    std::string& field = records.back().back();
    if (quoted) {
      // Inside quotes a doubled quote stands for one, and the second is skipped; this test must
      // come before the one for a closing quote. Semicolons and line breaks are ordinary text
      // here.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ';') {
      records.back().emplace_back();
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      // Only CR followed by LF ends a record, and only outside quotes. A lone CR or LF falls
      // through to the last branch and joins the field, so an export with bare LF line ends would
      // not split into the expected records.
      records.emplace_back(1);
      ++i;
    } else {
      field += c;
    }
  }
  // The line end after the last record has already opened a new one with a single empty field. It
  // is removed so that it does not count as a row.
  if (records.back() == std::vector<std::string>(1)) records.pop_back();
  return records;
}

TEST_F(MainPageRoute, ExportStreamsTheFilteredHistoryAsCsv) {
  sql("INSERT INTO chats(chat_id, name, kind, selected, username) VALUES(-1003000, 'Público', 'canal', 1, 'publico')");
  // This row puts the special cases together: a chat name that is both a formula and contains the
  // separator, an author with "@", a message with a line break and quotes, and no stored link, so
  // the address must come from the username and message id 9.
  add({.chat_id = -1003000, .message_id = 9, .chat_name = "=Grupo;1", .author = "@ana", .message = "linha 1\n\"cupom\"; -2",
       .keyword = "cupom", .detected_at = "2026-03-05 14:07:09", .status = "partial",
       .details = R"({"bot": "failed: TimeoutError", "desktop": "delivered"})"});
  add({.chat_id = -4000, .message_id = 8, .message = "nada", .keyword = "", .detected_at = "2026-03-05 14:00:00",
       .status = "failed", .details = R"({"bot": "failed"})"});

  auto res = get("/alertas/exportar?q=cupom");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(res->get_header_value("Transfer-Encoding"), "chunked");
  EXPECT_TRUE(std::regex_match(res->get_header_value("Content-Disposition"),
                               std::regex(R"(attachment; filename="zelor-fenwa-alertas-\d{4}-\d{2}-\d{2}\.csv")")));
  // The byte order mark lets spreadsheet programs recognise UTF-8. The parser does not know it, so
  // the three bytes are cut off before parsing.
  ASSERT_TRUE(res->body.starts_with("\xEF\xBB\xBF"));
  EXPECT_EQ(parse_csv(std::string_view(res->body).substr(3)),
            (std::vector<std::vector<std::string>>{
                {"Data", "Grupo", "Autor", "Palavra", "Mensagem", "Link", "Entrega"},
                {"05/03/2026 11:07", "'=Grupo;1", "'@ana", "cupom", "linha 1\n\"cupom\"; -2", "https://t.me/publico/9",
                 "Entregue em parte (Computador)"},
            }));

  const auto everything = parse_csv(get("/alertas/exportar")->body.substr(3));
  ASSERT_EQ(everything.size(), 3u);
  // Index 0 is the header and rows run from newest to oldest, so the 14:00 alert comes last. An
  // empty keyword is exported as "BUG", and the basic group leaves the link column empty.
  EXPECT_EQ(everything[2], (std::vector<std::string>{"05/03/2026 11:00", "Ofertas", "Ana", "BUG", "nada", "", "Falhou"}));
}

TEST_F(MainPageRoute, ExportReadsTheWholeHistoryInBatches) {
  // More rows than one batch, with times that tie and run against the ids.
  sql("INSERT INTO occurrences(chat_id, message_id, chat_name, author, message, keyword, detected_at) "
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500) "
      "SELECT -2000, i, 'Grupo', 'Ana', 'mensagem ' || i, 'bug', printf('2026-01-01 10:%02d:00', (i * 13) % 60) FROM n");
  const auto records = parse_csv(get("/alertas/exportar?chat=-2000")->body.substr(3));
  // The 2,500 alerts and the header. Together with the check for duplicates below, this shows that
  // no row is lost or repeated where two batches meet.
  ASSERT_EQ(records.size(), 2501u);
  std::vector<std::string> messages;
  for (std::size_t k = 1; k < records.size(); ++k) messages.push_back(records[k][4]);
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(std::unique(messages.begin(), messages.end()), messages.end());
  // Comparing the date column as text works because the rows share one day and differ only in the
  // minute. Equal minutes are allowed: (i * 13) % 60 gives each minute to 41 or 42 alerts.
  EXPECT_TRUE(std::is_sorted(records.begin() + 1, records.end(),
                             [](const auto& a, const auto& b) { return a[0] > b[0]; }));
}

}  // namespace
}  // namespace zf::dashboard
