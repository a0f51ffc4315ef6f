/*
 * Exercises Telegram Bot API calls from the address and body that go out to the exception, notice
 * and log record that come back. Most tests point the API base at a local peer, script its
 * answers, make calls, then check what the peer received or what was thrown. Each test gets a
 * fresh settings database, because a bot's flood wait is kept there and is asked before a call.
 * The base address, and for time-dependent tests the fake clock, must be set before the call that
 * reads them. The transport, token and flood wait helpers are also tested directly, without a
 * peer.
 */
#include "alerts/telegram_bot_api.h"

#include <filesystem>
#include <optional>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include "alerts/alert_texts.h"
#include "alerts/bot_flood_gate.h"
#include "alerts/https_trust.h"
#include "platform/env.h"
#include "platform/platform.h"
#include "platform/release.h"
#include "platform/unicode_text.h"
#include "storage/settings_keys.h"
#include "storage/settings_table_internal.h"
#include "storage/storage.h"
#include "tests/bot_api_peer.h"
#include "tests/fake_env.h"
#include "tests/full_regex.h"
#include "tests/test_support.h"

namespace zf::alerts {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using zf::testing::BotApiPeer;
using zf::testing::PeerAnswer;
using zf::testing::TempDir;
using zf::testing::TestCa;

// The digits before the colon identify the bot: the flood wait tests look up the stored wait under
// that number alone. The colon, dash and underscore also show that the token goes into the request
// path unescaped.
const std::string kToken = "123456:ABC-def_ghi";
// The process's own Env: real time, and the base that use_base sets.
const CallOptions kDefaults{.env = &platform::Env::real()};
// Tests with a silent or broken peer use this bound so that they end after about a second; several
// of them compare elapsed time with it.
const CallOptions kQuick{.env = &platform::Env::real(), .timeout = std::chrono::milliseconds(1000)};

// The fixture holds two environments, the process's own and `fake_env`, and a call reads its base
// address and clock from the one in its options. GoogleTest builds a new fixture object for each
// test, so the directory and the fake variables start afresh.
class BotApi : public ::testing::Test {
 protected:
  // Every call asks the flood wait kept in the store.
  void SetUp() override {
    // The order counts: the variable must name this test's file before the path is reset and
    // init_db creates the database there.
    testing::set_env("ZELOR_DB_PATH", dir / "monitor_bug.db");
    storage::reset_db_path_for_testing();
    storage::init_db();
  }
  void TearDown() override {
    // The variables are removed before the path is reset, so that the next test does not inherit a
    // path in this test's directory. Removing the base here also covers tests that never set it.
    testing::unset_env("ZELOR_TELEGRAM_BOT_API_BASE");
    testing::unset_env("ZELOR_DB_PATH");
    storage::reset_db_path_for_testing();
  }
  // For the process's own Env and for `fake_env`.
  void use_base(const std::string& base) {
    // Both environments get the base, so a test may mix calls on kDefaults or kQuick with calls on
    // the fake clock and still reach the same peer.
    testing::set_env("ZELOR_TELEGRAM_BOT_API_BASE", base);
    fake_env.vars["ZELOR_TELEGRAM_BOT_API_BASE"] = base;
  }
  // Calls on `fake_env`, whose wall clock the test sets: nothing sleeps.
  CallOptions on_fake_clock() { return {.env = &fake_env, .timeout = kQuick.timeout}; }
  // Takes seconds since the epoch, with a fraction: t0 + 29.5 is kept to the half second, which
  // the flood wait test needs to find 0.5 seconds left.
  void set_wall(double seconds) {
    fake_env.set_wall(std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds))));
  }

  // The failure of `call`, turned into its notice and the one record it
  // appended; checks that neither leaks the token or the address.
  struct Outcome {
    std::string kind;
    std::string notice;
    // An ordered object, so that a test can check the order of the record's members as well as
    // their values.
    nlohmann::ordered_json record;
  };
  // `call` must throw something derived from std::exception. The exception goes through
  // bot_failure_notice with this test's directory as the place for the log, and the log is read
  // back from there. `stage` is the text that appears after "Falha em" in the notice.
  template <typename Call>
  Outcome fail(Call call, const std::string& stage = "validar token (getMe)") {
    Outcome outcome;
    try {
      call();
      // ADD_FAILURE and not FAIL, because FAIL returns from the function without a value and this
      // one has to return an Outcome.
      ADD_FAILURE() << "the call succeeded";
    } catch (const std::exception& e) {
      outcome.kind = typeid(e).name();
      // The exception's own text is checked too, since other handlers may print it without going
      // through the notice.
      EXPECT_THAT(e.what(), Not(HasSubstr(kToken)));
      outcome.notice = bot_failure_notice(platform::Env::real(), stage, e, dir.path());
    }
    std::string log = zf::testing::read_file(dir / "zelor_fenwa_bot_error.log");
    // The log is removed after each reading, so that several uses in one test each find exactly
    // one line: their own.
    std::filesystem::remove(dir / "zelor_fenwa_bot_error.log");
    EXPECT_EQ(1, std::count(log.begin(), log.end(), '\n')) << log;
    outcome.record = nlohmann::ordered_json::parse(log);
    // The raw log text is searched, not the parsed record, so a leak in any member would be found.
    for (const std::string& text : {outcome.notice, log}) {
      EXPECT_THAT(text, Not(HasSubstr(kToken)));
      EXPECT_THAT(text, Not(HasSubstr("127.0.0.1")));
    }
    return outcome;
  }

  TempDir dir;
  zf::testing::FakeEnv fake_env;
};

// A call without parameters becomes a GET with no body and no Content-Type; a call with parameters
// becomes a form POST.
TEST_F(BotApi, MethodAddressFormAndGet) {
  BotApiPeer peer;
  // The base ends in three slashes, yet the paths checked below start with a single one: trailing
  // slashes must be dropped before the method path is joined on.
  use_base(peer.base() + "///");
  // Only the first call is scripted. The second gets the peer's default answer, which has to carry
  // a true "ok", or the call would throw.
  peer.script({{200, R"({"ok": true, "result": {"id": 7, "username": "zelor_bot"}})"}});

  nlohmann::json answer = telegram_bot_call(kToken, "getMe", {}, kDefaults);
  EXPECT_EQ("zelor_bot", answer["result"]["username"]);
  telegram_bot_call(kToken, "sendMessage",
                    {{"chat_id", "42"}, {"text", "Olá mundo! a+b/c~_.-"}, {"disable_notification", "false"}},
                    kDefaults);

  auto received = peer.received();
  ASSERT_EQ(2u, received.size());
  EXPECT_EQ("GET", received[0].method);
  EXPECT_EQ("/bot" + kToken + "/getMe", received[0].path);
  EXPECT_EQ("", received[0].body);
  EXPECT_FALSE(received[0].has_header("Content-Type"));
  EXPECT_EQ("POST", received[1].method);
  EXPECT_EQ("/bot" + kToken + "/sendMessage", received[1].path);
  EXPECT_EQ("application/x-www-form-urlencoded", received[1].header("Content-Type"));
  // Parameters keep the order they were given in. A space becomes "+", so a real "+" must be sent
  // as %2B; "á" is escaped as its two UTF-8 bytes, C3 A1, and "~", "_", "." and "-" stay as they
  // are.
  EXPECT_EQ("chat_id=42&text=Ol%C3%A1+mundo%21+a%2Bb%2Fc~_.-&disable_notification=false", received[1].body);
}

// Runs each answer through fail() and compares the category in the record with the full sentence
// shown to the user.
TEST_F(BotApi, AnswersBecomeNoticesByCategory) {
  BotApiPeer peer;
  use_base(peer.base());
  struct Case {
    PeerAnswer answer;
    std::string category;
    // Left empty when only the category matters; the check of the notice is then skipped.
    std::string message;
  };
  // Two different faults: this one is for an answer that parses as JSON but lacks the expected
  // shape, the next for a body that cannot be parsed.
  const std::string invalid = "O aplicativo recebeu dados inesperados ou não conseguiu preparar a solicitação.";
  const std::string not_json = "A resposta recebida não é um JSON válido da API do Telegram.";
  // An error status decides whatever the body holds. Under a 2xx status a false "ok" needs a whole
  // number as "error_code" to become HTTP-403; a string, a fraction or a boolean makes the answer
  // invalid. The 429 names no wait and so must leave none: the 502 case follows with the same
  // token and would otherwise be held and read HTTP-429. The last body has balanced brackets but a
  // hundred nested arrays, and is refused for its depth.
  const Case cases[] = {
      {{401, R"({"ok": false})"}, "HTTP-401", "O Telegram recusou o token atual."},
      {{403, ""},
       "HTTP-403",
       "O bot não tem permissão para enviar. Abra seu bot no Telegram e toque em Iniciar; confira se ele está "
       "bloqueado."},
      {{404, ""},
       "HTTP-404",
       "O endereço do bot não foi encontrado. Confira se colou somente o token completo e atual do BotFather, sem "
       "URL ou prefixo bot. Não é necessário enviar /windows."},
      {{400, ""}, "HTTP-400", "O Telegram recusou os dados da solicitação ou o destinatário."},
      {{409, ""}, "HTTP-409", "Há conflito na leitura de mensagens do bot."},
      {{429, ""}, "HTTP-429", "O Telegram limitou as tentativas. Aguarde antes de tentar novamente."},
      {{502, "<html>bad gateway</html>", "text/html"}, "HTTP-502", "O Telegram recusou a solicitação."},
      {{200, R"({"ok": false, "error_code": 403})"}, "HTTP-403", ""},
      {{200, R"({"ok": false})"}, "RESPOSTA-INVALIDA", invalid},
      {{200, R"({"ok": false, "error_code": "403"})"}, "RESPOSTA-INVALIDA", invalid},
      {{200, R"({"ok": false, "error_code": 403.5})"}, "RESPOSTA-INVALIDA", invalid},
      {{200, R"({"ok": false, "error_code": true})"}, "RESPOSTA-INVALIDA", invalid},
      {{200, R"([{"ok": true}])"}, "RESPOSTA-INVALIDA", invalid},
      {{200, R"({"ok": "true"})"}, "RESPOSTA-INVALIDA", invalid},
      {{200, R"({"result": []})"}, "RESPOSTA-INVALIDA", invalid},
      {{200, "<html>hi</html>", "text/html"}, "RESPOSTA-JSON", not_json},
      {{200, ""}, "RESPOSTA-JSON", not_json},
      {{204, ""}, "RESPOSTA-JSON", not_json},
      {{200, R"({"ok": true, "result": )" + std::string(100, '[') + std::string(100, ']') + "}"}, "RESPOSTA-JSON",
       not_json},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.answer.status) + " " + c.answer.body);
    peer.script({c.answer});
    Outcome outcome = fail([] { telegram_bot_call(kToken, "getMe", {}, kDefaults); });
    EXPECT_EQ(c.category, outcome.record["category"]);
    if (!c.message.empty()) {
      // The id is taken from the record, so this also proves that the code the user photographs is
      // the one written to the log.
      EXPECT_EQ("Falha em validar token (getMe): " + c.message + " Diagnóstico: " +
                    outcome.record["id"].get<std::string>() + " / " + c.category +
                    ". Envie uma foto desta mensagem ao suporte, sem o token.",
                outcome.notice);
    }
  }
}

// Checks the exception types that callers catch, through their base classes as well as by their
// own names.
TEST_F(BotApi, FailureKindsCarryWhatCallersRead) {
  BotApiPeer peer;
  use_base(peer.base());
  peer.script({{200, R"({"ok": false, "error_code": 403, "description": "Forbidden"})"}});
  try {
    telegram_bot_call(kToken, "getMe", {}, kDefaults);
    FAIL();
  } catch (const std::invalid_argument& e) {  // handlers of invalid values see it
    // The cast to a reference throws if the object is of another type, which fails the test. The
    // text of the exception is fixed: the "description" sent by the server does not appear in it.
    const auto& refused = dynamic_cast<const BotAPIError&>(e);
    EXPECT_EQ(403, refused.code());
    EXPECT_STREQ("Telegram recusou a operação", e.what());
  }
  // Valid JSON that is not an object and broken JSON must stay apart, as two exception types.
  peer.script({{200, "[]"}});
  EXPECT_THROW(telegram_bot_call(kToken, "getMe", {}, kDefaults), InvalidAnswerError);
  peer.script({{200, "{"}});
  EXPECT_THROW(telegram_bot_call(kToken, "getMe", {}, kDefaults), JsonDecodeError);
  peer.script({{503, ""}});
  try {
    telegram_bot_call(kToken, "getMe", {}, kDefaults);
    FAIL();
  } catch (const NetworkFailure& e) {
    // An error status is caught as a NetworkFailure, so a handler of network trouble sees it as
    // well; the status itself is read from the derived type.
    EXPECT_EQ(503, dynamic_cast<const HttpStatusError&>(e).status());
  }
}

TEST_F(BotApi, BodiesInUtf16AndUtf32AreRead) {
  BotApiPeer peer;
  use_base(peer.base());
  const std::string json = R"({"ok": true, "result": "olá"})";
  // Writes each character as `width` bytes in the chosen byte order. For "á" (E1) and width 2, big
  // endian shifts by 8 and then 0, giving 00 E1; little endian gives E1 00. Width 2 is correct
  // UTF-16 only because this text has no character above U+FFFF, so no surrogate pairs are needed.
  auto widen = [&](int width, bool big_endian, bool bom) {
    std::u32string wide = U"{\"ok\": true, \"result\": \"olá\"}";
    // The mark goes in as a character before the widening, so it comes out in the same width and
    // byte order as the text.
    if (bom) wide.insert(wide.begin(), U'\uFEFF');
    std::string out;
    for (char32_t c : wide) {
      for (int i = 0; i < width; ++i) {
        int shift = 8 * (big_endian ? width - 1 - i : i);
        out += static_cast<char>((c >> shift) & 0xFF);
      }
    }
    return out;
  };
  // In order: UTF-8 with a mark, UTF-16 little endian without, UTF-16 big endian with, UTF-32
  // little endian with, UTF-32 big endian without. Without a mark only the zero bytes tell the
  // encoding: the brace comes as 7B 00 in the second body and as 00 00 00 7B in the last. The
  // UTF-32 little endian mark, FF FE 00 00, begins like the UTF-16 one, so the longer mark has to
  // be recognised first.
  const std::string bodies[] = {"\xEF\xBB\xBF" + json, widen(2, false, false), widen(2, true, true),
                                widen(4, false, true), widen(4, true, false)};
  for (const std::string& body : bodies) {
    peer.script({{200, body}});
    EXPECT_EQ("olá", telegram_bot_call(kToken, "getMe", {}, kDefaults)["result"]);
  }
}

// What curl leaves behind after a failed transfer, read into the kind the
// caller catches and the cause it keeps. Pure: no resolver, no socket.
TEST(BotTransport, FailedTransfersBecomeTheirKind) {
  using Kind = ConnectionCause::Kind;
  // `type` is a word for the exception caught. The optional members stay empty where a kind has
  // nothing to tell, so a case that leaves them out also checks that they are absent.
  struct Read {
    std::string type;
    std::optional<Kind> kind;
    std::optional<int> os_error;
    std::optional<int> verify_code;
  };
  // The system's number is kept where that system's numbers go.
  const bool windows = zf::platform::current_system() == zf::platform::System::kWindows;
  // Requires the field of the other system to be empty and returns this system's one, so the table
  // below can name a single number for both.
  auto own = [&](std::optional<int> error_number, std::optional<int> windows_error) {
    EXPECT_FALSE(windows ? error_number : windows_error);
    return windows ? windows_error : error_number;
  };
  // Calls raise_failure and sorts what it throws. A return without an exception gives "nothing
  // thrown", which matches no case.
  auto read = [&](const TransferFailure& failure) -> Read {
    try {
      raise_failure(failure);
    } catch (const ConnectionError& e) {
      return {"connection", e.cause().kind, own(e.cause().error_number, e.cause().windows_error), e.cause().verify_code};
    } catch (const TimeoutError&) {
      return {"timeout"};
    } catch (const OtherNetworkError& e) {
      return {"broken", std::nullopt, own(e.error_number(), e.windows_error())};
    } catch (const std::invalid_argument&) {
      // A malformed address is reported as an invalid value, not as a failure of the network.
      return {"address"};
    }
    return {"nothing thrown"};
  };
  // The values in `failure` stand in this order: curl's code, the system's error number, whether
  // the request was already sent, and the certificate check's result.
  struct Case {
    const char* name;
    TransferFailure failure;
    Read expected;
  };
  // The numbers for the same error differ between systems, so they come from a helper and not from
  // literals.
  const auto os = zf::testing::network_error_numbers();
  // One curl code can mean different kinds. CURLE_OPERATION_TIMEDOUT is a connection failure while
  // the request has not been sent, and a time-out afterwards; CURLE_COULDNT_CONNECT is split by
  // the system's number into refused, timed out or other. A failed peer verification whose
  // certificate result is 0 means that the chain was accepted and the name was not, so it is read
  // as a host name mismatch.
  const Case cases[] = {
      {"unknown name", {CURLE_COULDNT_RESOLVE_HOST}, {"connection", Kind::kNameResolution}},
      {"unknown proxy", {CURLE_COULDNT_RESOLVE_PROXY}, {"connection", Kind::kNameResolution}},
      {"refused", {CURLE_COULDNT_CONNECT, os.refused}, {"connection", Kind::kRefused, os.refused}},
      {"no answer to connect", {CURLE_COULDNT_CONNECT, os.timed_out}, {"connection", Kind::kTimeout, os.timed_out}},
      {"unreachable", {CURLE_COULDNT_CONNECT, os.unreachable}, {"connection", Kind::kSystem, os.unreachable}},
      {"connecting too long", {CURLE_OPERATION_TIMEDOUT}, {"connection", Kind::kTimeout}},
      {"sent, then too long", {CURLE_OPERATION_TIMEDOUT, 0, true}, {"timeout"}},
      {"certificate refused by name",
       {CURLE_PEER_FAILED_VERIFICATION},
       {"connection", Kind::kCertificate, std::nullopt, X509_V_ERR_HOSTNAME_MISMATCH}},
      {"certificate expired",
       {CURLE_PEER_FAILED_VERIFICATION, 0, false, X509_V_ERR_CERT_HAS_EXPIRED},
       {"connection", Kind::kCertificate, std::nullopt, X509_V_ERR_CERT_HAS_EXPIRED}},
      {"handshake", {CURLE_SSL_CONNECT_ERROR}, {"connection", Kind::kTls}},
      {"unreadable bundle", {CURLE_SSL_CACERT_BADFILE}, {"connection", Kind::kTls}},
      {"bad address", {CURLE_URL_MALFORMAT}, {"address"}},
      {"answer not HTTP", {CURLE_UNSUPPORTED_PROTOCOL, 0, true}, {"broken"}},
      {"reset while reading", {CURLE_RECV_ERROR, os.reset, true}, {"broken", std::nullopt, os.reset}},
      {"send failed before connecting", {CURLE_SEND_ERROR, os.broken_pipe}, {"connection", Kind::kSystem, os.broken_pipe}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Read got = read(c.failure);
    EXPECT_EQ(c.expected.type, got.type);
    EXPECT_EQ(c.expected.kind, got.kind);
    EXPECT_EQ(c.expected.os_error, got.os_error);
    EXPECT_EQ(c.expected.verify_code, got.verify_code);
  }
}

TEST_F(BotApi, ConnectionFailuresKeepTheirCause) {
  // Nothing listens on this port, so the connection is refused and does not run into the time-out.
  const std::string refused_base = "http://127.0.0.1:" + std::to_string(zf::testing::closed_port());
  use_base(refused_base);
  const bool windows = zf::platform::current_system() == zf::platform::System::kWindows;
  const int refused = zf::testing::network_error_numbers().refused;
  try {
    telegram_bot_call(kToken, "getMe", {}, kQuick);
    ADD_FAILURE() << "no connection failure";
  } catch (const ConnectionError& e) {
    EXPECT_EQ(ConnectionCause::Kind::kRefused, e.cause().kind);
    // The number must be in the field of the running system and the other field must be empty.
    EXPECT_EQ(windows ? std::nullopt : std::optional(refused), e.cause().error_number);
    EXPECT_EQ(windows ? std::optional(refused) : std::nullopt, e.cause().windows_error);
  }
  // The same failure through the alert path, this time followed into the record, where the
  // member's name also depends on the system.
  Outcome closed = fail([] { send_bot_alert(kToken, "42", "alerta", kQuick); });
  EXPECT_EQ("CONEXAO-RECUSADA", closed.record["category"]);
  EXPECT_EQ(refused, closed.record[windows ? "winerror" : "errno"]);
  EXPECT_FALSE(closed.record.contains(windows ? "errno" : "winerror"));
  EXPECT_THAT(closed.notice, HasSubstr("A conexão com o Telegram foi recusada."));

  // The exception is thrown by hand, so the wording for a failed name lookup is tested without
  // asking a resolver.
  Outcome dns = fail([] { throw ConnectionError({.kind = ConnectionCause::Kind::kNameResolution}); });
  EXPECT_EQ("DNS", dns.record["category"]);
  EXPECT_THAT(dns.notice, HasSubstr("O aplicativo não conseguiu localizar o endereço do Telegram."));
}

TEST_F(BotApi, ConnectionBrokenAfterTheRequestIsANetworkFailure) {
  // This peer takes the connection and ends it without an answer. By then the request may have
  // gone out, so the failure must not be reported as a failure to connect.
  zf::testing::HangUpPeer peer;
  use_base("http://127.0.0.1:" + std::to_string(peer.port()));
  EXPECT_THROW(telegram_bot_call(kToken, "getMe", {}, kQuick), OtherNetworkError);
  // An answer that is not HTTP at all is no fault of the address.
  zf::testing::HangUpPeer garbled("hello\r\n\r\n");
  use_base("http://127.0.0.1:" + std::to_string(garbled.port()));
  EXPECT_THROW(send_bot_alert(kToken, "42", "alerta", kQuick), OtherNetworkError);

  // Back to the peer that hangs up, now to see the category and the notice of this kind.
  use_base("http://127.0.0.1:" + std::to_string(peer.port()));
  Outcome broken = fail([] { send_bot_alert(kToken, "42", "alerta", kQuick); });
  EXPECT_EQ("REDE", broken.record["category"]);
  EXPECT_THAT(broken.notice, HasSubstr("Falha de comunicação com o Telegram."));
}

// The head of the answer arrives; the body it announces never does, whether
// the server then hangs up or goes silent.
TEST_F(BotApi, StatusDecidesWithoutWaitingForTheBody) {
  for (bool hold : {false, true}) {
    SCOPED_TRACE(hold ? "silent" : "hung up");
    // The clock covers both calls of a round. Had either waited for the 64 announced bytes from
    // the silent peer, the round would take at least the full time-out of 1000 ms and fail the
    // last check.
    auto started = std::chrono::steady_clock::now();
    zf::testing::HangUpPeer sent("HTTP/1.1 200 OK\r\nContent-Length: 64\r\n\r\n", hold);
    use_base("http://127.0.0.1:" + std::to_string(sent.port()));
    // For an alert, a 2xx status alone means delivered.
    EXPECT_NO_THROW(send_bot_alert(kToken, "42", "alerta", kQuick));
    zf::testing::HangUpPeer refused("HTTP/1.1 401 Unauthorized\r\nContent-Length: 64\r\n\r\n", hold);
    use_base("http://127.0.0.1:" + std::to_string(refused.port()));
    try {
      // An error status is used here because getMe must read the body of a 200 to return its
      // result; with 401 the head is enough.
      telegram_bot_call(kToken, "getMe", {}, kQuick);
      ADD_FAILURE() << "the call succeeded";
    } catch (const HttpStatusError& e) {
      EXPECT_EQ(401, e.status());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, kQuick.timeout);
  }
}

// A listener that never answers: over HTTP the request is sent, then the wait
// for data runs out (the time-out kind); over HTTPS the handshake itself never
// ends (a connection failure caused by the time-out). Both read "TIMEOUT".
TEST_F(BotApi, SilentServerTimesOut) {
  zf::testing::SilentPeer silent;
  const std::string http = "http://127.0.0.1:" + std::to_string(silent.port());
  use_base(http);
  auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(telegram_bot_call(kToken, "getMe", {}, kQuick), TimeoutError);
  auto waited = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the wait was ended by the time-out and not by some other fault; the
  // upper one leaves three seconds for a slow machine.
  EXPECT_GE(waited, std::chrono::milliseconds(1000));
  EXPECT_LT(waited, std::chrono::milliseconds(4000));
  Outcome after_sent = fail([] { send_bot_alert(kToken, "42", "alerta", kQuick); });
  EXPECT_EQ("TIMEOUT", after_sent.record["category"]);

  use_base("https://127.0.0.1:" + std::to_string(silent.port()));
  // Looks at the cause and throws the exception on, so that fail() can still turn it into a notice
  // and a record.
  Outcome handshake = fail([] {
    try {
      telegram_bot_call(kToken, "getMe", {}, kQuick);
    } catch (const ConnectionError& e) {
      EXPECT_EQ(ConnectionCause::Kind::kTimeout, e.cause().kind);
      throw;
    }
  });
  EXPECT_EQ("TIMEOUT", handshake.record["category"]);
}

// Callers without options get 15 seconds; whatever the options say is the
// bound, for an alert as for a call.
TEST_F(BotApi, SilenceIsBoundedByTheCallOptions) {
  EXPECT_EQ(std::chrono::seconds(15), CallOptions{}.timeout);
  zf::testing::SilentPeer silent;
  use_base("http://127.0.0.1:" + std::to_string(silent.port()));
  // Differs from the 1000 ms of kQuick and from the default, so a bound fixed elsewhere in the
  // code would be noticed.
  const CallOptions longer{.env = &platform::Env::real(), .timeout = std::chrono::milliseconds(1500)};
  auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(send_bot_alert(kToken, "42", "alerta", longer), TimeoutError);
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, longer.timeout);
  EXPECT_LT(waited, longer.timeout + std::chrono::seconds(2));
}

TEST_F(BotApi, TlsTrustsTheBundleAndVerifiesHost) {
  // The certificate is valid for the name and for the address, since both forms of the base are
  // tried below.
  TestCa ca(dir / "ca", "DNS:localhost,IP:127.0.0.1");
  BotApiPeer peer(&ca);
  auto with_test_ca = alerts::TlsContext::build(ca.ca_pem());
  // Exactly one: the context counts the test authority it was given, and the shipped bundle is not
  // mixed in.
  ASSERT_EQ(1, with_test_ca->bundle_certificates());
  CallOptions trusted = kQuick;
  // The options hold a plain pointer, so the context must outlive every call made with them.
  trusted.tls = with_test_ca.get();

  // Trusted by the bundle only: accepted, by name and by address; a scheme in
  // capitals, or none, is still HTTPS with this trust.
  for (const std::string& base :
       {peer.base("localhost"), peer.base(), "HTTPS" + peer.base().substr(5), peer.base().substr(8)}) {
    use_base(base);
    EXPECT_EQ(true, telegram_bot_call(kToken, "getMe", {}, trusted)["ok"]) << base;
  }

  // Trusted by neither the system nor the shipped bundle.
  use_base(peer.base());
  // These options name no context, so the default trust applies, and it does not know the test
  // authority. OpenSSL's result must reach the record as "verify_code".
  Outcome unknown = fail([] { telegram_bot_call(kToken, "getMe", {}, kQuick); });
  EXPECT_EQ("TLS-CERTIFICADO", unknown.record["category"]);
  EXPECT_EQ(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, unknown.record["verify_code"]);
  EXPECT_THAT(unknown.notice, HasSubstr("O aplicativo não conseguiu validar o certificado HTTPS do Telegram."));

  // A trusted certificate for another name.
  TestCa other(dir / "other", "DNS:bot.zelor.test");
  BotApiPeer elsewhere(&other);
  // The authority is trusted this time, so only the comparison of names can refuse the connection.
  auto with_other_ca = alerts::TlsContext::build(other.ca_pem());
  CallOptions other_trusted = kQuick;
  other_trusted.tls = with_other_ca.get();
  use_base(elsewhere.base("localhost"));
  try {
    send_bot_alert(kToken, "42", "alerta", other_trusted);
    FAIL();
  } catch (const ConnectionError& e) {
    EXPECT_EQ(ConnectionCause::Kind::kCertificate, e.cause().kind);
    EXPECT_EQ(X509_V_ERR_HOSTNAME_MISMATCH, e.cause().verify_code);
  }
  // The refusal has to come during the handshake: the token is part of the request's path, so
  // nothing may be sent to a host with the wrong name.
  EXPECT_TRUE(elsewhere.received().empty());
}

TEST_F(BotApi, OneSharedContextWithTheShippedBundle) {
  // Sized before the threads start: each thread writes only its own slot, and the references stay
  // valid because the vector never grows.
  std::vector<const alerts::TlsContext*> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &alerts::telegram_ssl_context(); });
  for (auto& t : threads) t.join();
  // Eight threads racing for the first use must all get the same object, so the set of addresses
  // has one element.
  EXPECT_EQ(1u, std::set(seen.begin(), seen.end()).size());
  ASSERT_TRUE(std::filesystem::is_regular_file(alerts::shipped_ca_bundle()));
  // A count above 50 tells a full list of root certificates from a truncated or stub file.
  EXPECT_GT(seen[0]->bundle_certificates(), 50);
}

TEST_F(BotApi, AlertGoesAsJsonPartsUntilTheFirstFailure) {
  BotApiPeer peer;
  use_base(peer.base());
  // This body is not JSON and yet the alert succeeds, because only the status is looked at.
  peer.script({{200, "not read"}});
  send_bot_alert(kToken, "42", "Olá \"mundo\" 😀", kDefaults);
  ASSERT_EQ(1u, peer.received().size());
  auto first = peer.received()[0];
  EXPECT_EQ("POST", first.method);
  EXPECT_EQ("/bot" + kToken + "/sendMessage", first.path);
  EXPECT_EQ("application/json", first.header("Content-Type"));
  // Compared byte for byte, member order and spaces included. The text is escaped to ASCII: the
  // emoji U+1F600 lies above U+FFFF and so becomes the pair d83d, de00.
  EXPECT_EQ(R"({"chat_id": "42", "text": "Ol\u00e1 \"mundo\" \ud83d\ude00", "disable_notification": false})",
            first.body);

  BotApiPeer parts;
  use_base(parts.base());
  // The second part fails, so the third answer must stay unused.
  parts.script({{200, ""}, {500, ""}, {200, ""}});
  std::string alert;
  // Each round adds 9 characters but 10 bytes, as "é" takes two: 1000 rounds give 9000 code
  // points. With Telegram's limit of 4096 characters a message, that needs three parts.
  for (int i = 0; i < 1000; ++i) alert += i % 10 == 9 ? "alerta é\n" : "alerta é ";
  ASSERT_EQ(9000u, platform::code_point_length(alert));
  ASSERT_EQ(3u, alerts::split_telegram_message(alert).size());
  try {
    send_bot_alert(kToken, "42", alert, kDefaults);
    FAIL();
  } catch (const HttpStatusError& e) {
    EXPECT_EQ(500, e.status());
  }
  auto received = parts.received();
  ASSERT_EQ(2u, received.size());
  for (int i = 0; i < 2; ++i) {
    auto body = nlohmann::ordered_json::parse(received[i].body);
    EXPECT_EQ("42", body["chat_id"]);
    EXPECT_FALSE(body["disable_notification"].get<bool>());
    // The total reads 3 although only two parts went out, since the alert is split and numbered
    // before the first one is sent.
    EXPECT_THAT(body["text"].get<std::string>(), ::testing::EndsWith("[Parte " + std::to_string(i + 1) + "/3]"));
    for (unsigned char c : received[i].body) EXPECT_LT(c, 0x80);
  }
}

// One connection carries every request with the bot, the parts of a long
// alert and the dashboard's calls included; another bot, or another trust,
// gets its own.
TEST_F(BotApi, OneWarmConnectionCarriesTheBotsRequests) {
  TestCa ca(dir / "ca", "DNS:localhost,IP:127.0.0.1");
  BotApiPeer peer(&ca);
  use_base(peer.base());
  auto with_test_ca = alerts::TlsContext::build(ca.ca_pem());
  CallOptions trusted = kQuick;
  trusted.tls = with_test_ca.get();
  std::string long_alert;
  // 900 lines of 10 characters make 9000, which is again three parts.
  for (int i = 0; i < 900; ++i) long_alert += "alerta ok\n";
  ASSERT_EQ(3u, alerts::split_telegram_message(long_alert).size());

  for (int i = 0; i < 3; ++i) send_bot_alert(kToken, "42", "alerta " + std::to_string(i), trusted);
  send_bot_alert(kToken, "42", long_alert, trusted);
  telegram_bot_call(kToken, "getMe", {}, trusted);
  // Three short alerts, three parts and one getMe make seven requests, all on the first
  // connection.
  EXPECT_EQ(7u, peer.received().size());
  EXPECT_EQ(1, peer.connections());

  send_bot_alert("1" + kToken, "42", "alerta", trusted);
  EXPECT_EQ(2, peer.connections());
  // Built from the same certificate, but a separate object: a connection is tied to the context it
  // was made with and not to the content of its bundle.
  auto same_trust = alerts::TlsContext::build(ca.ca_pem());
  CallOptions other = kQuick;
  other.tls = same_trust.get();
  send_bot_alert(kToken, "42", "alerta", other);
  EXPECT_EQ(3, peer.connections());
  EXPECT_EQ(9u, peer.received().size());
}

// Unused for the idle time by the caller's clock (or with the clock set
// back), or after any failure, the connection is not used again.
TEST_F(BotApi, AWarmConnectionIsDroppedWhenIdleOrAfterAFailure) {
  BotApiPeer peer;
  use_base(peer.base());
  double now = 1767322800;
  set_wall(now);
  const CallOptions at = on_fake_clock();
  send_bot_alert(kToken, "42", "alerta", at);
  // One second short of the limit, so the connection is still used. The assignment also moves
  // `now`, and the next step counts from there.
  set_wall(now += kIdleConnectionSeconds - 1);
  send_bot_alert(kToken, "42", "alerta", at);
  EXPECT_EQ(1, peer.connections());
  // Exactly the limit since the last request already counts as idle.
  set_wall(now += kIdleConnectionSeconds);
  send_bot_alert(kToken, "42", "alerta", at);
  EXPECT_EQ(2, peer.connections());
  // With the clock set back the idle time would be negative and tell nothing, so a new connection
  // is made.
  set_wall(now -= 60);
  send_bot_alert(kToken, "42", "alerta", at);
  EXPECT_EQ(3, peer.connections());

  // The failing request itself still goes out on the third connection; it is the one after it that
  // needs a fourth.
  peer.script({{500, ""}, {}});
  EXPECT_THROW(send_bot_alert(kToken, "42", "alerta", at), HttpStatusError);
  EXPECT_EQ(3, peer.connections());
  send_bot_alert(kToken, "42", "alerta", at);
  EXPECT_EQ(4, peer.connections());
  EXPECT_EQ(6u, peer.received().size());
}

// The server ended the idle connection: the next request goes on a new one,
// once.
TEST_F(BotApi, AConnectionTheServerClosedIsReplaced) {
  BotApiPeer peer;
  // The relay stands between the client and the peer, so a test can end a connection or hold back
  // answers while the peer keeps counting the requests that reached it.
  zf::testing::Relay relay(peer.port());
  use_base(relay.base());
  send_bot_alert(kToken, "42", "alerta", kQuick);
  relay.hang_up();
  send_bot_alert(kToken, "42", "alerta", kQuick);
  EXPECT_EQ(2, relay.connections());
  // Two alerts, two requests: replacing the connection neither loses the second alert nor sends it
  // twice.
  EXPECT_EQ(2u, peer.received().size());
}

// The request reached the server and the connection ended without an
// answer: it may have been acted on, so it is not sent again; the failure
// reaches the caller, whose retry is not silent.
TEST_F(BotApi, ARequestThatMayHaveArrivedIsNotSentAgain) {
  BotApiPeer peer;
  zf::testing::Relay relay(peer.port());
  use_base(relay.base());
  send_bot_alert(kToken, "42", "alerta", kQuick);
  // From here on requests still reach the peer, but its answers do not come back.
  relay.swallow_answers();
  Outcome lost = fail([] { send_bot_alert(kToken, "42", "alerta", kQuick); });
  EXPECT_EQ("REDE", lost.record["category"]);
  // The first alert and the lost one. A third request here would mean a silent repeat, which could
  // show the user the same alert twice.
  EXPECT_EQ(2u, peer.received().size());
  // The lost request went out on the warm connection, the case where a new attempt on a fresh one
  // would be most tempting.
  EXPECT_EQ(1, relay.connections());
  EXPECT_THROW(telegram_bot_call(kToken, "getMe", {}, kQuick), OtherNetworkError);
  EXPECT_EQ(3u, peer.received().size());
}

// Threads that send at once never share a handle: every alert arrives whole,
// and afterwards one connection is kept.
TEST_F(BotApi, ThreadsSendingAtOnceEachHoldTheirOwnConnection) {
  BotApiPeer peer;
  use_base(peer.base());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      // The numbers run from 0 to 4, 10 to 14, 20 to 24 and 30 to 34, so the twenty texts are all
      // different and a missing or mangled one shows in the set.
      for (int i = 0; i < 5; ++i) send_bot_alert(kToken, "42", "alerta " + std::to_string(t * 10 + i), kQuick);
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> texts;
  for (const auto& request : peer.received()) texts.insert(nlohmann::json::parse(request.body)["text"]);
  EXPECT_EQ(20u, texts.size());
  // How many connections the threads opened depends on their timing, so the count is only a
  // starting point: three further alerts must add none.
  const int connections = peer.connections();
  for (int i = 0; i < 3; ++i) send_bot_alert(kToken, "42", "alerta", kQuick);
  EXPECT_EQ(connections, peer.connections());
}

// Telegram lengthens a flood wait that is not respected. After an answer 429
// no call with that bot goes out, from any thread, until the wait it named
// has passed; the wait is left in the store for the other processes. The
// clock is the fake Env's: nothing sleeps.
TEST_F(BotApi, AFloodWaitHoldsEveryCallWithTheBotUntilItHasPassed) {
  BotApiPeer peer;
  use_base(peer.base());
  const double t0 = 1767322800;  // Fri, 02 Jan 2026 03:00:00 GMT
  const std::string asks_30 =
      R"({"ok": false, "error_code": 429, "description": "Too Many Requests: retry after 30", )"
      R"("parameters": {"retry_after": 30}})";
  const std::string asks_5 = R"({"ok": false, "error_code": 429, "parameters": {"retry_after": 5}})";
  struct Case {
    const char* name;
    PeerAnswer answer;
  };
  // The wait may be named in the body, in the header as seconds or as a date, or in a 2xx answer
  // with a false "ok". Where body and header disagree, the longer wait holds, so each case ends
  // with the same 30 seconds.
  const Case cases[] = {
      {"body", {429, asks_30}},
      {"header", {429, "Too Many Requests", "text/plain", {{"Retry-After", "30"}}}},
      {"header as a date", {429, "", "text/plain", {{"Retry-After", "Fri, 02 Jan 2026 03:00:30 GMT"}}}},
      {"the header's longer", {429, asks_5, "application/json", {{"Retry-After", "30"}}}},
      {"the body's longer", {429, asks_30, "application/json", {{"Retry-After", "5"}}}},
      {"a 2xx answer with ok false", {200, asks_30}},
  };
  // Each case takes a new bot number, or the wait left by the case before would hold its first
  // call.
  int bot = 9000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string token = std::to_string(++bot) + ":FLOOD";
    set_wall(t0);
    const CallOptions at = on_fake_clock();
    peer.script({c.answer, {}});
    const std::size_t before = peer.received().size();
    EXPECT_ANY_THROW(telegram_bot_call(token, "getMe", {}, at));
    EXPECT_EQ(before + 1, peer.received().size());
    // The end is stored as an absolute time with six decimals, here t0 + 30, under the bot's
    // number and not its token.
    EXPECT_EQ("1767322830.000000", storage::get_setting(storage::bot_flood_wait_until_key(std::to_string(bot))));

    set_wall(t0 + 29.5);
    try {
      send_bot_alert(token, "42", "alerta", at);
      ADD_FAILURE() << "sent during the wait";
    } catch (const FloodWaitError& e) {
      // Tells a call held back beforehand from one that went out and was answered with 429. What
      // remains is 30 - 29.5 = 0.5 seconds.
      EXPECT_FALSE(e.sent());
      EXPECT_DOUBLE_EQ(0.5, e.retry_after().value_or(0));
    }
    std::thread other([&] { EXPECT_THROW(telegram_bot_call(token, "getMe", {}, at), FloodWaitError); });
    other.join();
    EXPECT_EQ(before + 1, peer.received().size()) << "nothing went out during the wait";
    send_bot_alert("1" + token, "42", "alerta", at);  // another bot is not held
    EXPECT_EQ(before + 2, peer.received().size());

    // The wait is over at its very end: at t0 + 30 exactly the call goes out.
    set_wall(t0 + 30);
    EXPECT_NO_THROW(send_bot_alert(token, "42", "alerta", at));
    EXPECT_EQ(before + 3, peer.received().size());
  }

  // The head alone is enough: a body that breaks off keeps the header's wait.
  zf::testing::HangUpPeer cut("HTTP/1.1 429 Too Many Requests\r\nRetry-After: 30\r\nContent-Length: 64\r\n\r\n");
  use_base("http://127.0.0.1:" + std::to_string(cut.port()));
  set_wall(t0);
  const CallOptions at = on_fake_clock();
  EXPECT_THROW(send_bot_alert("9100:CUT", "42", "alerta", at), FloodWaitError);
  EXPECT_DOUBLE_EQ(30, wait_left("9100:CUT", t0));
}

TEST_F(BotApi, AFloodWaitFromAnotherProcessIsReadFromTheStore) {
  BotApiPeer peer;
  use_base(peer.base());
  const double t0 = 1767322800;
  set_wall(t0);
  const CallOptions at = on_fake_clock();
  // Stands for a wait written by another process: it ends 60 seconds after t0, and no call in this
  // process has met a 429 for this bot.
  storage::set_setting(storage::bot_flood_wait_until_key("8001"), "1767322860.000000");
  Outcome held = fail([&] { telegram_bot_call("8001:OTHER", "getMe", {}, at); });
  EXPECT_EQ(0u, peer.received().size());
  EXPECT_EQ("HTTP-429", held.record["category"]);
  EXPECT_THAT(held.notice, HasSubstr(": O Telegram limitou as tentativas. Aguarde antes de tentar novamente."));

  // An end further ahead than any real wait: the clock was set back since.
  storage::set_setting(storage::bot_flood_wait_until_key("8002"), std::to_string(t0 + 2 * 86400));
  EXPECT_NO_THROW(send_bot_alert("8002:OTHER", "42", "alerta", at));
  EXPECT_EQ(1u, peer.received().size());
  // A new wait replaces it, and no wait moves the stored end back.
  peer.script({{429, R"({"ok": false, "parameters": {"retry_after": 60}})"}});
  EXPECT_THROW(send_bot_alert("8002:OTHER", "42", "alerta", at), FloodWaitError);
  EXPECT_EQ("1767322860.000000", storage::get_setting(storage::bot_flood_wait_until_key("8002")));
  // This wait would end at t0 + 10, before the stored t0 + 60, so the stored end must stay.
  hold("8002:OTHER", t0, 10);
  EXPECT_EQ("1767322860.000000", storage::get_setting(storage::bot_flood_wait_until_key("8002")));
  EXPECT_DOUBLE_EQ(60, wait_left("8002:OTHER", t0));

  // A token of another shape is held by a digest, never by its text.
  EXPECT_THAT(bot_of("not-a-token"), testing::MatchesFully("sha256-[0-9a-f]{16}"));
}

TEST(BotToken, Normalization) {
  // White space and zero-width characters go wherever they stand, inside the token too, as text
  // copied from a chat may carry them. Nothing else is repaired: quotes and a "bot" prefix stay,
  // so the result may still be no valid token.
  const std::pair<std::string, std::string> cases[] = {
      {"  123:ABC\n", "123:ABC"},
      {"\t123:\u200bAB\u200c\u200dC\ufeff\r\n", "123:ABC"},
      {"1\u00a02\u16803\u20004\u200a5\u20286\u20297\u202f8\u205f9\u3000:\x1c\x1d\x1e\x1fX\u0085\v\f", "123456789:X"},
      {"\"123:ABC\"", "\"123:ABC\""},
      {"bot123:ABC", "bot123:ABC"},
      {"123:abc\u200eé\xff", "123:abc\u200eé\xff"},  // not white space; a stray byte stays
  };
  for (const auto& [pasted, clean] : cases) EXPECT_EQ(clean, normalize_bot_token(pasted)) << pasted;
}

TEST_F(BotApi, RecordMembersAndUnwritableLog) {
  // The number is set by hand in the errno field, so the record has "errno" on every system here.
  ConnectionCause cause{.kind = ConnectionCause::Kind::kSystem, .error_number = 104};
  ConnectionError reset(cause);
  Outcome outcome = fail([&] { throw reset; }, "enviar confirmação (sendMessage)");
  EXPECT_EQ("REDE", outcome.record["category"]);
  std::vector<std::string> names;
  for (const auto& [name, value] : outcome.record.items()) names.push_back(name);
  // The order is part of the check. "winerror" and "verify_code" are absent because the cause does
  // not carry them.
  EXPECT_EQ((std::vector<std::string>{"date", "version", "id", "stage", "category", "errno"}), names);
  EXPECT_EQ(platform::app_version(), outcome.record["version"]);
  EXPECT_EQ("enviar confirmação (sendMessage)", outcome.record["stage"]);
  EXPECT_THAT(outcome.record["id"].get<std::string>(), testing::MatchesFully("BOT-[0-9a-f]{8}"));
  EXPECT_THAT(outcome.record["date"].get<std::string>(),
              testing::MatchesFully(R"(20[0-9][0-9]-[01][0-9]-[0-3][0-9]T[0-9:]{8}\.[0-9]{6}\+00:00)"));

  // No directory can be made below a regular file, so writing the log fails whatever rights the
  // user running the test has.
  zf::testing::write_file(dir / "file", "");
  // The notice must still come back whole, id included, and the failure to write must not throw:
  // the user needs the message most when something is already wrong.
  std::string notice = bot_failure_notice(platform::Env::real(), "validar token (getMe)", reset, dir / "file" / "below");
  EXPECT_THAT(notice, testing::MatchesFully("Falha em validar token \\(getMe\\): Falha de comunicação com o "
                                              "Telegram\\. Diagnóstico: BOT-[0-9a-f]{8} / REDE\\. Envie uma foto "
                                              "desta mensagem ao suporte, sem o token\\."));
}

}  // namespace
}  // namespace zf::alerts
