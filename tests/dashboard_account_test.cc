#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "alerts/telegram_bot_api.h"
#include "dashboard/account.h"
#include "dashboard/friendly_error.h"
#include "telegram/telegram_auth.h"
#include "system/update_http.h"
#include "telegram/telegram_errors.h"
#include "tests/dashboard_test_fixture.h"
#include "tests/fake_tdjson/fake_world.h"

namespace zf::testing {
namespace {

namespace fake = fake_td;
const char* const kForm = "application/x-www-form-urlencoded";

TEST(PhoneNumbers, BrazilIsAddedOnce) {
  // Eleven digits without a country code get +55 in front; the next number already begins with 55
  // and must not get it twice.
  EXPECT_EQ("+5511987654321", dashboard::normalize_phone("(11) 98765-4321"));
  EXPECT_EQ("+5511987654321", dashboard::normalize_phone("+55 11 98765 4321"));
  // Text without digits leaves a bare plus sign, so a caller cannot detect a missing phone by
  // testing for an empty result.
  EXPECT_EQ("+", dashboard::normalize_phone("telefone"));
}

TEST(FriendlyError, TypedErrorsThenNetworkThenMessageText) {
  using telegram::ErrorKind;
  using telegram::TelegramError;
  auto typed = [](ErrorKind kind, int retry = 0) { return TelegramError(kind, "raw text", 400, retry); };
  auto plain = [](const char* message) { return telegram::AuthError(message); };
  alerts::ConnectionCause certificate{.kind = alerts::ConnectionCause::Kind::kCertificate};
  alerts::ConnectionCause refused{.kind = alerts::ConnectionCause::Kind::kRefused};
  const std::string internet = "Não conseguimos conectar ao Telegram. Confira sua internet e tente novamente.";
  struct Case {
    std::string what;
    std::function<std::string()> answer;
    std::string expected;
  } cases[] = {
      {"code", [&] { return dashboard::friendly_error(typed(ErrorKind::kPhoneCodeInvalid)); },
       "Código incorreto. Confira o código enviado pelo Telegram e tente novamente."},
      {"password", [&] { return dashboard::friendly_error(typed(ErrorKind::kPasswordHashInvalid)); },
       "A senha de verificação em duas etapas está incorreta. Confira sua senha do Telegram e tente novamente."},
      {"api id", [&] { return dashboard::friendly_error(typed(ErrorKind::kApiIdInvalid)); },
       "Não conseguimos validar os códigos do Telegram. Confira o API ID e o API Hash e tente novamente."},
      {"revoked", [&] { return dashboard::friendly_error(typed(ErrorKind::kSessionRevoked)); },
       "Sua conexão com o Telegram foi encerrada. Conecte a conta novamente."},
      {"flood", [&] { return dashboard::friendly_error(typed(ErrorKind::kFloodWait, 30)); },
       "O Telegram limitou as tentativas. Aguarde 30 segundos antes de tentar novamente."},
      {"flood under a second", [&] { return dashboard::friendly_error(typed(ErrorKind::kFloodWait, 0)); },
       "O Telegram limitou as tentativas. Aguarde 1 segundos antes de tentar novamente."},
      {"certificate", [&] { return dashboard::friendly_error(alerts::ConnectionError(certificate)); },
       "Não foi possível estabelecer uma conexão segura com o Telegram. Confira a data e a hora do computador; se "
       "continuar, procure o suporte."},
      {"refused", [&] { return dashboard::friendly_error(alerts::ConnectionError(refused)); }, internet},
      {"time-out", [&] { return dashboard::friendly_error(typed(ErrorKind::kTimeout)); }, internet},
      {"update feed", [&] { return dashboard::friendly_error(system::RequestFailed("HTTP status 503")); },
       internet},
      {"refused, portable code",
       [&] { return dashboard::friendly_error(std::system_error(std::make_error_code(std::errc::connection_refused))); },
       internet},
      {"timed out, portable code",
       [&] { return dashboard::friendly_error(std::system_error(std::make_error_code(std::errc::timed_out))); },
       internet},
      {"other portable code",
       [&] { return dashboard::friendly_error(std::system_error(std::make_error_code(std::errc::permission_denied))); },
       "Não foi possível concluir esta ação. Tente novamente; se continuar, procure o suporte."},
      {"known message", [&] { return dashboard::friendly_error(plain("O Telegram não confirmou a conta conectada.")); },
       "Não conseguimos confirmar sua conta do Telegram. Conecte a conta novamente."},
      {"api id text", [&] { return dashboard::friendly_error(plain("O API ID deve conter apenas números.")); },
       "Não conseguimos validar os códigos do Telegram. Confira os dois campos e tente novamente."},
      {"phone text", [&] { return dashboard::friendly_error(std::runtime_error("Invalid phone number format")); },
       "Confira o telefone, incluindo +55 e o DDD."},
      {"connection text", [&] { return dashboard::friendly_error(std::runtime_error("Connection lost")); },
       "O Telegram demorou para responder. Confira sua internet e tente novamente."},
      {"reconnect", [&] { return dashboard::friendly_error(plain("Sua conta precisa ser conectada novamente.")); },
       "Sua conexão com o Telegram expirou. Conecte a conta novamente."},
      {"other", [&] { return dashboard::friendly_error(typed(ErrorKind::kSessionBusy)); },
       "Não foi possível concluir esta ação. Tente novamente; se continuar, procure o suporte."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, c.answer()) << c.what;
}

class AccountRoutes : public ::testing::Test {
 protected:
  // Starts a dashboard in the test's directory against the given world. The fixed entries are
  // assigned after the caller's map arrives and replace any entry of the same name; other keys,
  // such as the demonstration switch, pass through.
  std::unique_ptr<Dashboard> start(fake::Json world, std::map<std::string, std::string> env = {}) {
    // The world goes to disk before the dashboard is constructed, so it is there from the
    // dashboard's first call to the fake library.
    fake::write_world(dir / "monitor_bug", world);
    env["ZELOR_TDJSON_PATH"] = fake::library_path();
    env["ZELOR_TEST_MONITOR_COMMAND"] = stand_in_monitor();
    env["TELEGRAM_API_ID"] = "";
    env["TELEGRAM_API_HASH"] = "";
    return std::make_unique<Dashboard>(dir.path(), env);
  }
  // A world whose session still waits for a phone number and whose login code is 24680. Tests that
  // need the two-step verification stage pass a password.
  static fake::Json logged_out(const std::string& password = "") {
    auto world = fake::sample_world();
    world["auth"] = "wait_phone";
    world["login"] = {{"code", "24680"}, {"password", password}};
    return world;
  }
  // Reads the onboarding step out of a redirect. A failed request or a redirect without the
  // parameters comes back as descriptive text instead of a crash, so the caller's EXPECT_EQ prints
  // what went wrong.
  static std::string step(const httplib::Result& res) {
    if (!res) return "no answer: " + httplib::to_string(res.error());
    auto params = location_params(res);
    auto onboarding = params.find("onboarding"), step = params.find("step");
    if (onboarding == params.end() || step == params.end())
      return "no step: " + std::to_string(res->status) + " " + res->get_header_value("Location");
    // EXPECT and not ASSERT: a fatal assertion cannot be used in a function that returns a value.
    EXPECT_EQ("1", onboarding->second);
    return step->second;
  }
  // Counts monitor starts as line breaks in starts.txt. The count covers the whole test and never
  // goes back, so tests compare it with a running total.
  int starts() {
    std::string text = read_file(dir / "starts.txt");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }

  // The dashboard is a local of the test body and is destroyed before this member, so the
  // directory outlives the process that uses it.
  TempDir dir;
};

TEST_F(AccountRoutes, OnboardingWithCodeAndPassword) {
  auto dashboard = start(logged_out("segredo"));
  auto client = dashboard->client();
  // Turned off first, so that the "1" at the end can only come from completing the onboarding.
  dashboard->set("monitor_enabled", "0");

  // Every field has some text here, yet the form is refused with the notice for incomplete fields,
  // and no API id is stored.
  auto missing = client.Post("/primeiros-passos/credenciais", "api_id=12a&api_hash=h&phone=11", kForm);
  EXPECT_EQ("api", step(missing));
  EXPECT_EQ("Preencha os três campos para continuar.", notice_of(missing));
  EXPECT_FALSE(dashboard->get("telegram_api_id").has_value());

  // In a form body a plus sign is a space: the id arrives as " 12345 " and is stored trimmed, and
  // the phone arrives as "(11) 98765-4321" and is stored in its normalized form.
  auto sent = client.Post("/primeiros-passos/credenciais",
                          "api_id=+12345+&api_hash=0123456789abcdef&phone=%2811%29+98765-4321", kForm);
  EXPECT_EQ("code", step(sent));
  EXPECT_EQ("+5511987654321", dashboard->get("telegram_phone"));
  EXPECT_EQ("12345", dashboard->get("telegram_api_id"));

  // A wrong code keeps the user on the code step, and monitoring is not switched on yet.
  auto wrong = client.Post("/primeiros-passos/codigo", "code=11111", kForm);
  EXPECT_EQ("code", step(wrong));
  EXPECT_EQ("Código incorreto. Confira o código enviado pelo Telegram e tente novamente.", notice_of(wrong));
  EXPECT_EQ("0", dashboard->get("monitor_enabled"));

  // The spaces around the code are dropped, so " 24680 " is accepted and leads on to the password.
  EXPECT_EQ("password", step(client.Post("/primeiros-passos/codigo", "code=+24680+", kForm)));
  // Unlike the code, the password is not trimmed, since a space can be part of it: " segredo"
  // differs from "segredo" and is refused.
  auto bad_password = client.Post("/primeiros-passos/senha", "password=+segredo", kForm);
  EXPECT_EQ("password", step(bad_password));
  EXPECT_EQ("A senha de verificação em duas etapas está incorreta. Confira sua senha do Telegram e tente novamente.",
            notice_of(bad_password));
  EXPECT_EQ("complete", step(client.Post("/primeiros-passos/senha", "password=segredo", kForm)));
  EXPECT_EQ("700100200", dashboard->get("telegram_user_id"));
  EXPECT_EQ("1", dashboard->get("monitor_enabled"));
  // The monitor is launched apart from the redirect, so its start is awaited, not read once.
  EXPECT_TRUE(eventually([&] { return starts() == 1; }));
}

// The sample world is already logged in, so the credentials form goes straight to "complete" and
// the account is stored without a code. The phone, typed with 55 but no plus sign, gains the sign
// and no second country code.
TEST_F(AccountRoutes, AuthorizedSessionCompletesWithoutACode) {
  auto dashboard = start(fake::sample_world());
  auto res = dashboard->client().Post("/primeiros-passos/credenciais",
                                      "api_id=12345&api_hash=0123456789abcdef&phone=5511987654321", kForm);
  EXPECT_EQ("complete", step(res));
  EXPECT_EQ("+5511987654321", dashboard->get("telegram_phone"));
  EXPECT_EQ("@analima", dashboard->get("telegram_username"));
}

// Testing the account and refreshing the groups both interrupt a running monitor and must start it
// again. The count goes from 1 to 4: the manual start, a test, a refresh and a test that fails.
TEST_F(AccountRoutes, TestAndRefreshPauseARunningMonitor) {
  auto dashboard = start(fake::sample_world());
  dashboard->set("telegram_api_id", "12345");
  dashboard->set("telegram_api_hash", "0123456789abcdef");
  dashboard->set("telegram_user_id", "700100200");
  auto client = dashboard->client();
  ASSERT_TRUE(client.Post("/monitor/start"));
  // Each action waits for the previous start to be counted; otherwise it could interrupt a monitor
  // that has not yet written its line, and the totals would be off.
  ASSERT_TRUE(eventually([&] { return starts() == 1; }));

  EXPECT_EQ("Tudo certo! Telegram conectado como @analima.", notice_of(client.Post("/telegram/testar")));
  EXPECT_TRUE(eventually([&] { return starts() == 2; }));
  auto refreshed = client.Post("/grupos/atualizar");
  EXPECT_EQ("Lista atualizada: 5 grupos e canais disponíveis no Telegram.", notice_of(refreshed));
  EXPECT_EQ("palavras", location_params(refreshed).find("view")->second);
  EXPECT_TRUE(eventually([&] { return starts() == 3; }));

  // The world is read back before the fault is added, so whatever else it holds by now is kept.
  auto world = fake::read_world(dir / "monitor_bug");
  // The 5 seconds in the notice come from the text "retry after 5" of this error.
  world["faults"] = {{{"method", "getMe"}, {"code", 429}, {"message", "Too Many Requests: retry after 5"}}};
  fake::write_world(dir / "monitor_bug", world);
  EXPECT_EQ("O Telegram limitou as tentativas. Aguarde 5 segundos antes de tentar novamente.",
            notice_of(client.Post("/telegram/testar")));
  // The failed test resumes the monitor too: an error must not leave monitoring off.
  EXPECT_TRUE(eventually([&] { return starts() == 4; }));
}

TEST_F(AccountRoutes, FailuresKeepWhatTheyShould) {
  auto world = logged_out();
  world["faults"] = {{{"method", "setAuthenticationPhoneNumber"}, {"code", 400}, {"message", "PHONE_NUMBER_INVALID"}}};
  auto dashboard = start(world);
  // The account id is stored as if an earlier connection had left it, and the monitor is started
  // before the credentials are tried.
  dashboard->set("telegram_user_id", "700100200");
  auto client = dashboard->client();
  ASSERT_TRUE(client.Post("/monitor/start"));
  ASSERT_TRUE(eventually([&] { return starts() == 1; }));

  // The code request fails: the credentials stay saved, the monitor stopped.
  auto refused = client.Post("/primeiros-passos/credenciais", "api_id=12345&api_hash=abc&phone=11987654321", kForm);
  EXPECT_EQ("api", step(refused));
  EXPECT_EQ("Confira o telefone, incluindo +55 e o DDD, e tente novamente.", notice_of(refused));
  EXPECT_EQ("+5511987654321", dashboard->get("telegram_phone"));
  EXPECT_EQ("abc", dashboard->get("telegram_api_hash"));
  // Unlike a test or refresh, a failed credentials form does not resume the monitor it stopped.
  EXPECT_FALSE(nlohmann::json::parse(client.Get("/status")->body)["running"].get<bool>());

  // Monitoring enabled, no monitor running: a failed refresh starts none.
  world = fake::sample_world();
  world["faults"] = {{{"method", "loadChats"}, {"code", 500}, {"message", "Internal Server Error"}}};
  fake::write_world(dir / "monitor_bug", world);
  EXPECT_EQ("Não foi possível concluir esta ação. Tente novamente; se continuar, procure o suporte.",
            notice_of(client.Post("/grupos/atualizar")));
  // The monitor was already stopped when this refresh began, so there is nothing to resume and the
  // count stays at 1.
  EXPECT_EQ(1, starts());
  // With the fault gone the same refresh succeeds, and success does start the monitor although
  // none was running before.
  world.erase("faults");
  fake::write_world(dir / "monitor_bug", world);
  // Position 0 means that the notice begins with this text; the number of groups after it is left
  // open.
  EXPECT_EQ(0u, notice_of(client.Post("/grupos/atualizar")).find("Lista atualizada: "));
  EXPECT_TRUE(eventually([&] { return starts() == 2; }));
}

// In demonstration mode the whole onboarding runs on built-in values: blank credentials are
// accepted and fixed account data is stored.
TEST_F(AccountRoutes, DemonstrationNeedsNoTelegram) {
  auto dashboard = start(logged_out(), {{"ZELOR_DEMO_MODE", "1"}});
  auto client = dashboard->client();
  EXPECT_EQ("code", step(client.Post("/primeiros-passos/credenciais", "api_id=&api_hash=&phone=", kForm)));
  EXPECT_EQ(std::string(dashboard::DEMO_PHONE), dashboard->get("telegram_phone"));
  EXPECT_EQ("vitrine_ficticia_xyz", dashboard->get("telegram_api_hash"));
  // One character is taken off for the plus sign, so the demonstration phone has 14 characters, 13
  // of them after the sign.
  EXPECT_EQ(13u, dashboard->get("telegram_phone")->size() - 1);

  // This is the code that the fake world would accept. Its refusal shows that the demonstration
  // compares with its own code, 58026.
  auto wrong = client.Post("/primeiros-passos/codigo", "code=24680", kForm);
  EXPECT_EQ("No teste, use o código 58026.", notice_of(wrong));
  EXPECT_EQ("complete", step(client.Post("/primeiros-passos/codigo", "code=+58026+", kForm)));
  EXPECT_EQ("999000111", dashboard->get("telegram_user_id"));
  EXPECT_EQ("@ClienteDemo", dashboard->get("telegram_username"));
  EXPECT_EQ("1", dashboard->get("onboarding_completed"));
  EXPECT_EQ("Tudo certo! O Telegram de demonstração está conectado.", notice_of(client.Post("/telegram/testar")));
  EXPECT_EQ("Lista de grupos atualizada.", notice_of(client.Post("/grupos/atualizar")));
  // Completing the onboarding, testing and refreshing have all run by now, and none of them may
  // launch a monitor in this mode.
  EXPECT_EQ(0, starts());
}

}  // namespace
}  // namespace zf::testing
