#include "dashboard/account.h"
#include "dashboard/friendly_error.h"
#include "dashboard/http_util.h"
#include "dashboard/process_env.h"
#include "dashboard/routes.h"
#include "dashboard/supervision.h"
#include "platform/text.h"
#include "storage/settings_store.h"
#include "telegram/telegram_auth.h"

namespace zf::dashboard {

// Keeps the digits and puts the country code in front unless they already begin with it: "(11)
// 90000-0000" and "+55 11 90000-0000" both give "+5511900000000". Without any digit the result is
// a lone "+", which credentials refuses by its length.
std::string normalize_phone(std::string_view typed) {
  std::string digits;
  for (char c : typed)
    if (c >= '0' && c <= '9') digits += c;
  if (digits.empty()) return "+";
  return digits.rfind("55", 0) == 0 ? "+" + digits : "+55" + digits;
}

namespace {

bool all_digits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

void credentials(const httplib::Request& req, httplib::Response& res) {
  std::string api_id = platform::trim(form_value(req, "api_id"));
  std::string api_hash = platform::trim(form_value(req, "api_hash"));
  std::string phone = normalize_phone(form_value(req, "phone"));
  if (demo_mode()) {
    api_id = DEMO_API_ID;
    api_hash = DEMO_API_HASH;
    phone = DEMO_PHONE;
  }
  if (!all_digits(api_id) || api_hash.empty() || phone.size() < 2)
    return onboarding_redirect(res, "api", "Preencha os três campos para continuar.");
  storage::save_credentials({.api_id = api_id, .api_hash = api_hash, .phone = phone});
  if (demo_mode()) return onboarding_redirect(res, "code");

  stop_monitor();
  std::string outcome;
  try {
    outcome = telegram::request_login_code({.env = process_env()});
  } catch (const std::exception& error) {
    return onboarding_redirect(res, "api", friendly_error(error));
  }
  onboarding_redirect(res, outcome == "authorized" ? "complete" : "code");
}

void code(const httplib::Request& req, httplib::Response& res) {
  if (demo_mode()) {
    if (platform::trim(form_value(req, "code")) != DEMO_CODE)
      return onboarding_redirect(res, "code", "No teste, use o código 58026.");
    storage::record_account({.user_id = std::string(DEMO_USER_ID), .handle = std::string(DEMO_USERNAME)});
    storage::mark_onboarding_completed();
    storage::set_monitoring_enabled(true);
    return onboarding_redirect(res, "complete");
  }
  std::string outcome;
  try {
    outcome = telegram::confirm_login_code(form_value(req, "code"), {.env = process_env()});
  } catch (const std::exception& error) {
    return onboarding_redirect(res, "code", friendly_error(error));
  }
  if (outcome == "password") return onboarding_redirect(res, "password");
  storage::set_monitoring_enabled(true);
  start_monitor();
  onboarding_redirect(res, "complete");
}

void password(const httplib::Request& req, httplib::Response& res) {
  try {
    telegram::confirm_password(form_value(req, "password"), {.env = process_env()});
  } catch (const std::exception& error) {
    return onboarding_redirect(res, "password", friendly_error(error));
  }
  storage::set_monitoring_enabled(true);
  start_monitor();
  onboarding_redirect(res, "complete");
}

void test_telegram(const httplib::Request&, httplib::Response& res) {
  if (demo_mode()) return notice_redirect(res, "", "Tudo certo! O Telegram de demonstração está conectado.");
  bool was_running = monitor_running();
  if (was_running) stop_monitor();
  std::string identity;
  try {
    identity = telegram::test_connection({.env = process_env()});
  } catch (const std::exception& error) {
    if (was_running) start_monitor();
    return notice_redirect(res, "", friendly_error(error));
  }
  if (was_running) start_monitor();
  notice_redirect(res, "", "Tudo certo! Telegram conectado como " + identity + ".");
}

void refresh_groups(const httplib::Request&, httplib::Response& res) {
  if (demo_mode()) return notice_redirect(res, "palavras", "Lista de grupos atualizada.");
  bool was_running = monitor_running();
  if (was_running) stop_monitor();
  int count = 0;
  try {
    count = telegram::refresh_groups({.env = process_env()});
  } catch (const std::exception& error) {
    if (was_running) start_monitor();
    return notice_redirect(res, "palavras", friendly_error(error));
  }
  if (was_running || storage::monitoring_enabled()) start_monitor();
  notice_redirect(res, "palavras",
                  "Lista atualizada: " + std::to_string(count) + " grupos e canais disponíveis no Telegram.");
}

}  // namespace

void register_account_routes(Router& router) {
  router.post("/primeiros-passos/credenciais", credentials);
  router.post("/primeiros-passos/codigo", code);
  router.post("/primeiros-passos/senha", password);
  router.post("/telegram/testar", test_telegram);
  router.post("/grupos/atualizar", refresh_groups);
}

}  // namespace zf::dashboard
