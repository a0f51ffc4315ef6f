/*
 * Checks the dashboard's helper functions directly, without starting a dashboard: the age of a
 * connection, addresses and their encoding, Telegram links, number parsing, request heads and the
 * content security policy. Most tests compare fixed inputs with exact results, often from a table
 * whose failing row is named in the message. Where a helper would run a program, RecordingRunner
 * takes its place, so the checks for macOS and Linux work on either system.
 */
#include <gtest/gtest.h>

#include <limits>

#include "dashboard/connection_health.h"
#include "dashboard/connection_pool.h"
#include "dashboard/http_util.h"
#include "dashboard/server.h"
#include "dashboard/telegram_links.h"
#include "platform/text.h"
#include "tests/dashboard_test_fixture.h"

namespace zf::dashboard {
namespace {

// Both ends of the range are included: at 1,000,000 a stamp of 999965 is 35 seconds old and fresh,
// while 999964.5 is too old and 1000000.5 lies in the future. Spaces around the number are
// accepted; trailing letters, hexadecimal, "nan" and "inf" are not.
TEST(ConnectionIsFresh, ZeroToThirtyFiveSecondsOld) {
  const double now = 1'000'000;
  struct Case {
    std::optional<std::string_view> raw;
    bool fresh;
  } cases[] = {
      {"1000000", true},     {"999965", true},  {"999964.5", false}, {" 999990.25 ", true}, {"1000000.5", false},
      {"0", false},          {"abc", false},    {"", false},         {std::nullopt, false}, {"nan", false},
      {"inf", false},        {"0x10", false},   {"999990abc", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.fresh, connection_is_fresh(c.raw, now)) << (c.raw ? std::string(*c.raw) : "absent");
  // 20 - 10 makes the stamp 10 seconds old. With 0 as the time in the next line it lies 10 seconds
  // ahead, so it is not fresh.
  EXPECT_TRUE(connection_is_fresh("10", 0.0 + 20));
  EXPECT_FALSE(connection_is_fresh("10", 0.0));  // an explicit 0 is a valid now
}

// A space becomes %20, never "+", and a literal "+" becomes %2B, so the two stay distinct. Each
// byte of a UTF-8 character is escaped: "ç" is C3 A7 and gives %C3%A7.
TEST(NoticeAddress, EncodesUtf8AndKeepsParameterOrder) {
  EXPECT_EQ("/?view=palavras&notice=Configura%C3%A7%C3%B5es%20salvas.%20%2B%26%3D%3F%23",
            main_page_url({{"view", "palavras"}, {"notice", "Configurações salvas. +&=?#"}}));
  EXPECT_EQ("/?onboarding=1&step=code", main_page_url({{"onboarding", "1"}, {"step", "code"}}));
  EXPECT_EQ("/?view=notificacoes#updates", main_page_url({{"view", "notificacoes"}}, "updates"));
  EXPECT_EQ("/", main_page_url({}));
}

// Header values arrive percent-decoded from the HTTP library.
TEST(RefererAddress, QueryReadOnceAndReencodedForRedirects) {
  // Here q occurs twice and the first one counts. "+" still stands for a space, but percent signs
  // are not decoded a second time, so "100%" below stays whole.
  std::string decoded = "http://127.0.0.1:8765/?view=x&q=pagamento+via+pixç&chat=-1001&q=outro#topo";
  EXPECT_EQ("pagamento via pixç", url_query_value(decoded, "q"));
  EXPECT_EQ("-1001", url_query_value(decoded, "chat"));
  EXPECT_EQ("", url_query_value(decoded, "step"));
  EXPECT_EQ("100%", url_query_value("/?q=100%", "q"));
  // Only what may not stand in a header address is escaped again; "+", "&", "=" and "#" keep their
  // meaning, and the repeated q is kept.
  EXPECT_EQ("http://127.0.0.1:8765/?view=x&q=pagamento+via+pix%C3%A7&chat=-1001&q=outro#topo", header_url(decoded));
  EXPECT_EQ("/?q=100%25%20off", header_url("/?q=100% off"));
}

// Starts nothing: it records each command and answers with the one status given at construction.
class RecordingRunner : public platform::ProcessRunner {
 public:
  explicit RecordingRunner(int status) : status_(status) {}
  platform::RunResult run(const std::vector<std::string>& argv) override {
    commands.push_back(argv);
    return {status_, ""};
  }
  std::vector<std::vector<std::string>> commands;

 private:
  int status_;
};

TEST(TelegramAppLinks, FormsAndTheAppCheck) {
  // The user name wins over the chat id and loses its leading "@" signs.
  EXPECT_EQ("tg://resolve?domain=grupo&post=7", telegram_app_link(-1001, 7, "@@grupo"));
  // Without a user name the id must start with -100, which is cut off: -1001234 becomes channel
  // 1234. The id -4001 lacks that prefix, so there is no link for it.
  EXPECT_EQ("tg://privatepost?channel=1234&post=7", telegram_app_link(-1001234, 7, std::nullopt));
  EXPECT_EQ(std::nullopt, telegram_app_link(-4001, 7, ""));

  RecordingRunner installed(0), missing(1);
  EXPECT_TRUE(native_telegram_available(platform::System::kMacos, installed));
  EXPECT_EQ((std::vector<std::string>{"open", "-Ra", "Telegram"}), installed.commands.at(0));
  EXPECT_FALSE(native_telegram_available(platform::System::kMacos, missing));
  // This runner would answer 0, so the refusal comes from the system and not from a command.
  EXPECT_FALSE(native_telegram_available(platform::System::kLinux, installed));
  open_in_telegram_app("tg://resolve?domain=g&post=1", platform::System::kMacos, missing);
  // Index 1, because the availability check above already recorded its command at index 0 of the
  // same runner.
  EXPECT_EQ((std::vector<std::string>{"open", "-a", "Telegram", "tg://resolve?domain=g&post=1"}),
            missing.commands.at(1));
}

// Outer spaces and a plus sign are accepted. A number too large for the result gives no value
// instead of a wrapped one.
TEST(WholeNumbers, ReadLikeTheFormsSendThem) {
  EXPECT_EQ(-1001234, platform::parse_whole_number(" -1001234 "));
  EXPECT_EQ(7, platform::parse_whole_number("+7"));
  for (const char* bad : {"", "-", "1.5", "1e3", "abc", "12a", "99999999999999999999"})
    EXPECT_FALSE(platform::parse_whole_number(bad).has_value()) << bad;
}

// What a head says about its body, before any of the body is read.
TEST(RequestHead, BodyLengthOnlyFromOneContentLength) {
  // Status 0 lets the request go on; otherwise it is the HTTP status to refuse with. Equal
  // repeated lengths agree on 7, but 7 and 8 conflict and give 400. Transfer-Encoding gives 411
  // even beside a valid length. Names are compared whole and without regard to case, so the X-
  // variants do not count.
  const struct {
    const char* headers;
    int status;
    std::uint64_t length;
  } cases[] = {
      {"", 0, 0},
      {"Content-Length: 12\r\n", 0, 12},
      {"content-length:\t2000000 \r\n", 0, 2'000'000},
      {"Content-Length: 7\r\nContent-Length: 7\r\n", 0, 7},
      {"Content-Length: 7\r\nContent-Length: 8\r\n", 400, 0},
      {"Content-Length: +7\r\n", 400, 0},
      {"Content-Length: 1e3\r\n", 400, 0},
      {"Content-Length:\r\n", 400, 0},
      {"Content-Length: 9999999999999999999\r\n", 400, 0},
      {"Transfer-Encoding: chunked\r\n", 411, 0},
      {"Content-Length: 5\r\nTRANSFER-ENCODING: gzip, chunked\r\n", 411, 0},
      {"Transfer-Encoding : chunked\r\n", 411, 0},
      // The library reads lines up to a bare line feed too.
      {"X-Note: a\nTransfer-Encoding: chunked\r\n", 411, 0},
      {"X-Transfer-Encoding: chunked\r\nX-Content-Length: 5\r\n", 0, 0},
  };
  for (const auto& c : cases) {
    // Each row brings its own line ends, so the final "\r\n" is the blank line that closes the
    // head.
    std::string head = std::string("POST /palavras/limpar HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n") + c.headers + "\r\n";
    HeadCheck check = check_request_head(head);
    EXPECT_EQ(c.status, check.status) << c.headers;
    EXPECT_EQ(c.length, check.body_length) << c.headers;
  }
}

// The browser compares the base64 SHA-256 of an inline style with the policy.
TEST(ContentSecurityPolicy, InlineStyleByItsHashAndNoFramingAnywhere) {
  // The hash covers the exact text of the style, so changing one character of it, even a space,
  // needs another policy.
  EXPECT_EQ("default-src 'none'; style-src 'sha256-/D8wWMrWSOjeD/K4IHepvRvJjPxqJbouCB3qbqmBaqY='; base-uri 'none'; "
            "form-action 'self'; frame-ancestors 'none'",
            inline_style_policy("h1{color:red}"));
  const std::string& page = content_security_policy();
  EXPECT_NE(std::string::npos, page.find("frame-ancestors 'none'"));
  // The semicolon right after 'self' shows that no further script source follows it.
  EXPECT_NE(std::string::npos, page.find("script-src 'self';"));
  EXPECT_EQ(std::string::npos, page.find("unsafe"));
}

}  // namespace
}  // namespace zf::dashboard
