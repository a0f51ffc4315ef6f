/*
 * Tests the dashboard's bot routes: saving, testing and deleting the bot, and the settings form
 * that can also save one. A local peer stands in for the Bot API; a test scripts its answers in
 * the order of the expected calls, posts a form, then checks the notice, the requests that the
 * peer received and the stored settings. Much of it concerns failures, where the earlier bot must
 * stay in place and the key part of a token must not appear in notices or the log.
 */
#include <gtest/gtest.h>

#include <ctime>

#include <nlohmann/json.hpp>

#include "tests/bot_api_peer.h"
#include "tests/dashboard_test_fixture.h"

namespace zf::testing {
namespace {

const char* const kForm = "application/x-www-form-urlencoded";

class BotRoutes : public ::testing::Test {
 protected:
  // A fresh client is used for each request, so no connection state carries over from one post to
  // the next.
  httplib::Result post(const std::string& path, const std::string& body = "", httplib::Headers headers = {}) {
    return dashboard.client().Post(path, headers, body, kForm);
  }
  // Lists the requests as method and path, so one comparison checks which calls were made and in
  // what order.
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& request : peer.received()) out.push_back(request.method + " " + request.path);
    return out;
  }

  TempDir dir;
  // The order of these members matters: the dashboard is built from the directory and the peer's
  // address, and as the last member it is destroyed first, while both still exist.
  BotApiPeer peer;
  // The two extra slashes test the clean-up of the base address: the expected paths still begin
  // with a single slash, as in "/bot1:x/getUpdates".
  Dashboard dashboard{dir.path(), {{"ZELOR_TELEGRAM_BOT_API_BASE", peer.base() + "//"}}};
};

const PeerAnswer kIdentity{200, R"({"ok": true, "result": {"id": 9, "username": "meu_bot"}})"};
const PeerAnswer kSent{200, R"({"ok": true, "result": {"message_id": 1}})"};

// With an account connected, its user id serves as the chat id, because a private chat with a user
// has that user's id. No getUpdates call is needed, so two scripted answers are enough.
TEST_F(BotRoutes, SaveWithAnAccountConfirmsToTheUserBeforeStoring) {
  dashboard.set("telegram_user_id", "42");
  peer.script({kIdentity, kSent});
  // Spaces, a line break and a zero-width space around and inside the token.
  auto res = post("/notificacoes/salvar-bot", "bot_token=+123%3Aabc_%E2%80%8BDEF-9%0A");
  ASSERT_TRUE(res);
  EXPECT_EQ("Bot salvo e confirmado. Enviamos uma mensagem de teste ao seu celular.", notice_of(res));
  EXPECT_EQ("notificacoes", location_params(res).find("view")->second);
  // The token was posted with a leading space, a zero-width space before DEF and a final line
  // break; all three are gone from the request path and from the stored setting.
  EXPECT_EQ((std::vector<std::string>{"GET /bot123:abc_DEF-9/getMe", "POST /bot123:abc_DEF-9/sendMessage"}),
            paths());
  auto sent = peer.received()[1];
  EXPECT_EQ(0u, sent.body.find("chat_id=42&text=Zelor+Fenwa+conectado+com+sucesso."));
  EXPECT_NE(std::string::npos, sent.body.find("&disable_notification=false"));
  EXPECT_EQ("123:abc_DEF-9", dashboard.get("bot_token"));
  EXPECT_EQ("42", dashboard.get("bot_chat_id"));
  EXPECT_EQ("meu_bot", dashboard.get("bot_username"));
}

// Without an account the chat is found through getUpdates. Updates 1, 2 and 4 come from private
// chats and update 3 from a group; the last private chat, 7, is stored.
TEST_F(BotRoutes, SaveWithoutAnAccountSendsToTheLastPrivateChat) {
  // An identity without a username does not stop the save; the name is stored as an empty string.
  peer.script({{200, R"({"ok": true, "result": {}})"},
               {200, R"({"ok": true, "result": [
                   {"update_id": 1, "message": {"chat": {"id": 5, "type": "private"}}},
                   {"update_id": 2, "edited_message": {"chat": {"id": 6, "type": "private"}}},
                   {"update_id": 3, "message": {"chat": {"id": -100, "type": "group"}}},
                   {"update_id": 4, "message": {"chat": {"id": 7, "type": "private"}}}]})"},
               kSent});
  auto res = post("/notificacoes/salvar-bot", "bot_token=1%3Ax");
  EXPECT_EQ("Bot salvo e confirmado. Enviamos uma mensagem de teste ao seu celular.", notice_of(res));
  EXPECT_EQ("7", dashboard.get("bot_chat_id"));
  EXPECT_EQ("", dashboard.get("bot_username"));
  EXPECT_EQ("GET /bot1:x/getUpdates", paths()[1]);
}

// Each failure is tried with a bot already saved. The settings are checked after the last one, so
// a single wrong write along the way would show.
TEST_F(BotRoutes, FailedSaveStoresNothing) {
  dashboard.set("bot_token", "1:antigo");
  dashboard.set("bot_chat_id", "3");
  // The key part, "novo", is a word that can be searched for in the notices and in the log file.
  const std::string rest = "bot_token=2%3Anovo";

  // The token is valid, but there is neither an account nor an update to take a chat from, so the
  // user is asked to open the bot first.
  peer.script({kIdentity, {200, R"({"ok": true, "result": []})"}});
  EXPECT_EQ("Abra o seu bot no Telegram, toque em Iniciar e depois clique novamente em Salvar bot.",
            notice_of(post("/notificacoes/salvar-bot", rest)));

  // From here on the account supplies the chat, so the save gets as far as sendMessage and fails
  // there.
  dashboard.set("telegram_user_id", "42");
  peer.script({kIdentity, {403, R"({"ok": false, "error_code": 403})"}});
  std::string refused = notice_of(post("/notificacoes/salvar-bot", rest));
  EXPECT_EQ(0u, refused.find("Falha em enviar confirmação (sendMessage): O bot não tem permissão para enviar."));
  EXPECT_NE(std::string::npos, refused.find("/ HTTP-403."));
  EXPECT_EQ(std::string::npos, refused.find("novo"));

  peer.script({{401, R"({"ok": false})"}});
  EXPECT_EQ(0u, notice_of(post("/notificacoes/salvar-bot", rest))
                    .find("Falha em validar token (getMe): O Telegram recusou o token atual."));
  // A success status is not enough: a body that is not JSON counts as a failure with its own code.
  peer.script({{200, "<html>"}});
  EXPECT_NE(std::string::npos, notice_of(post("/notificacoes/salvar-bot", rest)).find("RESPOSTA-JSON"));

  EXPECT_EQ("1:antigo", dashboard.get("bot_token"));
  EXPECT_EQ("3", dashboard.get("bot_chat_id"));
  EXPECT_EQ(std::string::npos, read_file(dir / "zelor_fenwa_bot_error.log").find("novo"));
}

TEST_F(BotRoutes, TokenShapeIsCheckedBeforeAnyCall) {
  const std::string format =
      "Formato do token inválido. Cole somente o código completo do BotFather: números, dois-pontos e a chave. Não "
      "cole URL, aspas ou o nome do bot.";
  // The space and line break are trimmed away, so this counts as an empty field and gets a
  // different notice from a malformed token.
  EXPECT_EQ("Cole o token fornecido pelo BotFather.", notice_of(post("/notificacoes/salvar-bot", "bot_token=+%0A")));
  // In order: a token in quotes, a whole URL, a token with the "bot" prefix, one with no key after
  // the colon and one with letters where the number belongs.
  for (const char* token : {"%22123%3Aabc%22", "https%3A%2F%2Fapi.telegram.org%2Fbot123%3Aabc", "bot123%3Aabc",
                            "123%3A", "abc%3A123"})
    EXPECT_EQ(format, notice_of(post("/notificacoes/salvar-bot", std::string("bot_token=") + token))) << token;
  // A malformed token is refused locally and never becomes part of a request.
  EXPECT_TRUE(peer.received().empty());
}

// The X-Requested-With header selects the form of the answer: the page script gets a status and a
// JSON body, a plain form post gets a redirect with a notice.
TEST_F(BotRoutes, TestMessageAnswersThePageScriptOrTheForm) {
  httplib::Headers script = {{"X-Requested-With", "XMLHttpRequest"}};
  auto missing = post("/notificacoes/testar-bot", "", script);
  EXPECT_EQ(400, missing->status);
  EXPECT_EQ(nlohmann::json::parse(R"({"ok": false, "message": "Configure e salve o token primeiro."})"),
            nlohmann::json::parse(missing->body));
  EXPECT_EQ("Configure e salve o bot primeiro.", notice_of(post("/notificacoes/testar-bot")));

  dashboard.set("bot_token", "1:x");
  dashboard.set("bot_chat_id", "5");
  peer.script({kSent});
  auto ok = post("/notificacoes/testar-bot", "", script);
  EXPECT_EQ(200, ok->status);
  EXPECT_EQ("Mensagem de teste enviada ao celular.", nlohmann::json::parse(ok->body)["message"]);
  EXPECT_EQ(0u, peer.received().back().body.find("chat_id=5&text=Teste+do+Zelor+Fenwa"));

  const std::string failed = "O teste falhou. Abra o bot no Telegram, toque em Iniciar e salve o token novamente.";
  peer.script({{403, "{}"}});
  auto refused = post("/notificacoes/testar-bot", "", script);
  // The peer's 403 is not passed on; the page script sees 502, because the failure lies with the
  // service behind the dashboard.
  EXPECT_EQ(502, refused->status);
  EXPECT_EQ(false, nlohmann::json::parse(refused->body)["ok"]);
  EXPECT_EQ(failed, nlohmann::json::parse(refused->body)["message"]);
  // Here the HTTP status is 200 and only the body says "ok": false, which must count as a failed
  // test as well.
  peer.script({{200, R"({"ok": false, "error_code": 400})"}});
  EXPECT_EQ(failed, notice_of(post("/notificacoes/testar-bot")));
}

// The dashboard calls the bot the monitor uses: a flood wait that either
// process met holds both, through the store.
TEST_F(BotRoutes, AFloodWaitHoldsTheDashboardsCallsAsWellAsTheMonitors) {
  dashboard.set("bot_token", "1:x");
  dashboard.set("bot_chat_id", "5");
  // The second answer is there to be left unused: if the wait were ignored, the next post would
  // reach the peer and succeed.
  peer.script({{429, R"({"ok": false, "error_code": 429, "parameters": {"retry_after": 60}})"}, kSent});
  const double asked_at = static_cast<double>(std::time(nullptr));
  EXPECT_EQ("O teste falhou. Abra o bot no Telegram, toque em Iniciar e salve o token novamente.",
            notice_of(post("/notificacoes/testar-bot")));
  // The setting is named after the number before the colon, so token 1:x uses the suffix 1.
  // Without the setting the fallback "0" fails the range check below instead of making std::stod
  // throw.
  const double until = std::stod(dashboard.get("bot_flood_wait_until:1").value_or("0"));
  // The wait of 60 seconds should end near asked_at + 60; the margins allow for whole-second
  // rounding and the time the request takes.
  EXPECT_GE(until, asked_at + 59);
  EXPECT_LE(until, asked_at + 62);
  post("/notificacoes/testar-bot");
  EXPECT_EQ(1u, peer.received().size()) << "sent during the wait";

  // A wait that the monitor met, for the bot being saved.
  dashboard.set("bot_flood_wait_until:2", std::to_string(asked_at + 60));
  EXPECT_NE(std::string::npos, notice_of(post("/notificacoes/salvar-bot", "bot_token=2%3Ay"))
                                   .find("O Telegram limitou as tentativas. Aguarde antes de tentar novamente."));
  // The count is still 1, so the save stopped before its first call, the token check.
  EXPECT_EQ(1u, peer.received().size());
  EXPECT_EQ("1:x", dashboard.get("bot_token")) << "nothing saved";
}

TEST_F(BotRoutes, DeleteEmptiesTheThreeSettings) {
  dashboard.set("bot_token", "1:x");
  dashboard.set("bot_chat_id", "5");
  dashboard.set("bot_username", "b");
  EXPECT_EQ("Token excluído. Agora você pode cadastrar outro token ou outro bot.",
            notice_of(post("/notificacoes/excluir-bot")));
  // The settings remain as empty strings; a missing setting would not compare equal to "".
  for (const char* key : {"bot_token", "bot_chat_id", "bot_username"}) EXPECT_EQ("", dashboard.get(key)) << key;
}

// The settings form checks the token and looks for a chat before it stores the bot. A bot that
// fails does not hold back the other fields: the keyword is saved, while the bot settings and the
// monitor flag stay as they were.
TEST_F(BotRoutes, SettingsFormChecksTheTokenAndFindsTheChat) {
  dashboard.set("monitor_enabled", "0");
  // A bot saved earlier, whose name must not stay with the new token.
  dashboard.set("bot_username", "bot_antigo");
  const std::string form = "keyword=pix&bot_token=+77%3Atok+";

  peer.script({{401, R"({"ok": false})"}});
  EXPECT_EQ("Não foi possível conectar o bot. Confira o token.", notice_of(post("/configuracoes", form)));
  // The private chat has no id, so it cannot be used, and the answer is treated as a failed
  // connection.
  peer.script({kIdentity, {200, R"({"ok": true, "result": [{"message": {"chat": {"type": "private"}}}]})"}});
  EXPECT_EQ("Não foi possível conectar o bot. Confira o token.", notice_of(post("/configuracoes", form)));
  // No list of updates at all is taken as a bot that nobody has written to yet, so the notice asks
  // for /start.
  peer.script({kIdentity, {200, R"({"ok": true})"}});
  EXPECT_EQ("Envie /start ao bot e tente salvar o token novamente.", notice_of(post("/configuracoes", form)));
  EXPECT_EQ("pix", dashboard.get("keyword"));
  EXPECT_FALSE(dashboard.get("bot_token").has_value());
  EXPECT_EQ("bot_antigo", dashboard.get("bot_username"));
  EXPECT_EQ("0", dashboard.get("monitor_enabled"));

  // Two private chats wrote to the bot, 5 and then 8; the later one is stored.
  peer.script({kIdentity, {200, R"({"ok": true, "result": [{"message": {"chat": {"id": 5, "type": "private"}}},
                                                           {"message": {"chat": {"id": 8, "type": "private"}}}]})"}});
  EXPECT_EQ("Configurações salvas. O monitor continua funcionando.", notice_of(post("/configuracoes", form)));
  EXPECT_EQ("77:tok", dashboard.get("bot_token"));
  EXPECT_EQ("8", dashboard.get("bot_chat_id"));
  EXPECT_EQ("meu_bot", dashboard.get("bot_username"));
  EXPECT_EQ("1", dashboard.get("monitor_enabled"));
  // Unlike the save route, this form sends no confirmation message: its last call is not
  // sendMessage.
  EXPECT_EQ(std::string::npos, paths().back().find("sendMessage"));
}

}  // namespace
}  // namespace zf::testing
