// process_message on a real database file, no network: what one message
// costs the monitor for a chat not chosen, a chosen chat without keyword, and
// a keyword alert with only the desktop channel (printed to nowhere); and a
// chosen chat without keyword under a large rule set.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>

#include "alerts/native_notifications.h"
#include "monitor/pipeline.h"
#include "storage/settings_keys.h"
#include "storage/rules_store.h"
#include "storage/settings_table_internal.h"
#include "storage/storage.h"

namespace zf {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kChosen = -1001000000001;
// Outside the range of ids that Bench stores, so this chat has no row at all, rather than a row
// that is not selected.
constexpr std::int64_t kOther = -1002000000000;

class NullBuffer : public std::streambuf {
 protected:
  // Returning the character reports success; end-of-file would put the stream in a failed state
  // and later output would be skipped.
  int overflow(int c) override { return c; }
  // Claims that all n characters were written, for the same reason.
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// Chat and sender as the client would give them from its cache.
class CachedTelegram : public monitor::TelegramPort {
 public:
  telegram::MessageChat chat(const telegram::Message&) override { return {"Promoções Brasil", "promobr"}; }
  telegram::MessageSender sender(const telegram::Message&) override { return {"Bruno", "Souza", std::nullopt}; }
  void send_to_saved_messages(const std::string&, std::chrono::milliseconds) override {}
};

class Bench {
 public:
  Bench() : nowhere_(&null_) {
    std::string pattern = (fs::temp_directory_path() / "zelor-pipeline-bench-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    setenv("ZELOR_DB_PATH", (dir_ / "monitor_bug.db").c_str(), 1);
    unsetenv("ZELOR_BOT_TOKEN");
    // Must follow the new ZELOR_DB_PATH and come before init_db, because another benchmark in the
    // process may have fixed a path already.
    storage::reset_db_path_for_testing();
    storage::init_db();
    auto conn = storage::connect();
    // Stores 50 chats with ids counting down from kChosen, the first 20 of them selected. kChosen
    // is the one with i = 0, so it is selected.
    for (int i = 0; i < 50; ++i) {
      auto stmt = conn.prepare("INSERT INTO chats(chat_id,name,kind,selected) VALUES(?,?,'grupo',?)");
      stmt.bind(1, static_cast<int64_t>(kChosen - i));
      stmt.bind(2, "Grupo " + std::to_string(i));
      stmt.bind(3, i < 20 ? 1 : 0);
      stmt.exec();
    }
  }
  ~Bench() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // `keywords` as stored; the rules as `rules` (none by default).
  monitor::Pipeline make_pipeline(const std::string& keywords = "bug;erro;falha;pix;saque",
                                  const storage::RuleForm& rules = {}) {
    // Written on every call, defaults included, because the database is shared and would otherwise
    // still hold the keywords of the benchmark before.
    storage::set_setting(storage::kKeyword, keywords);
    storage::save_rule_form(rules);
    monitor::Config config;
    config.notification_mode = "desktop";
    monitor::Channels channels = monitor::default_channels(platform::Env::real());
    // The lambda captures this and the pipeline is given telegram_ and nowhere_, so the Bench must
    // outlive every pipeline it makes; the static in bench() does.
    channels.desktop = [this](const std::string& title, const std::string& body) {
      return alerts::desktop_notification(title, body, platform::System::kLinux, nowhere_,
                                                        platform::Env::real().wall_seconds());
    };
    return monitor::Pipeline(telegram_, config, channels, monitor::Timing{}, platform::Env::real(), nowhere_);
  }

  telegram::Message message(std::int64_t chat_id, const std::string& text) {
    telegram::Message m;
    m.chat_id = chat_id;
    // The increment comes before the shift: the first ids are 1048576 and 2097152. No id repeats,
    // even between benchmarks, so no message can pass for one already handled.
    m.id = ++next_id_ << 20;
    m.date = 1767261600;
    m.text = text;
    return m;
  }

 private:
  fs::path dir_;
  NullBuffer null_;
  // Declared after null_, whose address it takes at construction.
  std::ostream nowhere_;
  CachedTelegram telegram_;
  std::int64_t next_id_ = 0;
};

Bench& bench() {
  static Bench instance;
  return instance;
}

// Holds none of the default keywords; the benchmarks that need one append it.
const std::string kText =
    "Promoção relâmpago: notebook com 30% de desconto até meia-noite, frete grátis para todo o Brasil. "
    "Aproveitem enquanto durar o estoque!";

void run(benchmark::State& state, std::int64_t chat_id, const std::string& text,
         const std::string& keywords = "bug;erro;falha;pix;saque", const storage::RuleForm& rules = {}) {
  // Building the pipeline stays outside the timing, but making each message is inside the loop and
  // counts.
  auto pipeline = bench().make_pipeline(keywords, rules);
  for (auto _ : state) pipeline.process_message(bench().message(chat_id, text));
  state.counters["messages"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The text does carry the keyword "bug", so it is the chat and not the text that rules out an
// alert.
void BM_ProcessMessageChatNotChosen(benchmark::State& state) { run(state, kOther, kText + " bug"); }
BENCHMARK(BM_ProcessMessageChatNotChosen);

void BM_ProcessMessageChosenWithoutKeyword(benchmark::State& state) { run(state, kChosen, kText); }
BENCHMARK(BM_ProcessMessageChosenWithoutKeyword);

void BM_ProcessMessageKeywordDesktopOnly(benchmark::State& state) { run(state, kChosen, kText + " deu erro"); }
BENCHMARK(BM_ProcessMessageKeywordDesktopOnly);

// 100 keywords, of which 10 patterns, and 100 exclusion words (global and
// per keyword), none of them in the message.
void BM_ProcessMessageChosenWithoutKeywordManyRules(benchmark::State& state) {
  std::string keywords;
  for (int i = 0; i < 90; ++i) keywords += "palavra" + std::to_string(i) + ";";
  // Gives patterns such as /modelo ?3[0-9]{2}( pro)?/, written between slashes in the same
  // semicolon-separated list as the plain words.
  for (int i = 0; i < 10; ++i) keywords += "/modelo ?" + std::to_string(i) + "[0-9]{2}( pro)?/;";
  storage::RuleForm rules;
  for (int i = 0; i < 50; ++i) rules.exclusions += "exclusao" + std::to_string(i) + ";";
  // Gives palavra0 to palavra49 one exclusion word each; palavra50 to palavra89 and the patterns
  // have only the 50 global ones.
  for (int i = 0; i < 50; ++i)
    rules.keyword_rules.push_back({"palavra" + std::to_string(i), "cancela" + std::to_string(i), false, {}});
  run(state, kChosen, kText, keywords, rules);
}
BENCHMARK(BM_ProcessMessageChosenWithoutKeywordManyRules);

}  // namespace
}  // namespace zf
