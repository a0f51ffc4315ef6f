#include "backup/backup_service.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>

#include "storage/settings_table_internal.h"
#include "tests/dashboard_test_fixture.h"
#include "tests/fake_env.h"
#include "tests/tray_fake_facility.h"

namespace zf::testing {
namespace {

using backup::canonical_text;

TEST(BackupSignature, CanonicalTextSortsMembersAndEscapesOnlyWhatJsonMust) {
  auto payload = nlohmann::json::parse(
      R"({"z": 1, "a": {"y": [1, 2], "b": "ção\u00e9\"\\\n\r\t\b\f\u0001/"}, "É": -3})");
  EXPECT_EQ("{\"a\":{\"b\":\"çãoé\\\"\\\\\\n\\r\\t\\b\\f\\u0001/\",\"y\":[1,2]},\"z\":1,\"É\":-3}",
            canonical_text(payload));
  // The account key binds the signature to the account id.
  auto s = backup::signature(payload, "42", "segredo");
  EXPECT_EQ(64u, s.size());
  EXPECT_EQ(std::string::npos, s.find_first_not_of("0123456789abcdef"));
  EXPECT_NE(s, backup::signature(payload, "43", "segredo"));
  // dump(4) changes only the white space, so this holds the signature to the parsed content and
  // not to the file's layout.
  EXPECT_EQ(s, backup::signature(nlohmann::json::parse(payload.dump(4)), "42", "segredo"));
}

// The document is dated by the Env's clock and sealed with its secret: one
// made under another secret does not restore.
TEST(BackupDocument, IsDatedAndSealedThroughTheEnv) {
  TempDir dir;
  ScopedDatabase db(dir / "monitor_bug.db");
  storage::set_setting("telegram_user_id", "42");
  FakeEnv env;
  env.vars["ZELOR_BACKUP_SECRET"] = "outro segredo";
  const std::string document = backup::create_backup(env);
  EXPECT_EQ("2026-01-02T03:04:05+00:00", nlohmann::json::parse(document)["payload"]["created_at"]);
  EXPECT_NO_THROW(backup::restore_backup(env, document));
  FakeEnv built_in;
  EXPECT_THROW(backup::restore_backup(built_in, document), backup::BackupError);
}

class BackupRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = dashboard.db();
    // Selected at the start are -1001 and -1003, but not -1002; later checks of selected() rely on
    // this.
    db.exec("INSERT INTO chats(chat_id,name,selected) VALUES(-1001,'Um',1),(-1002,'Dois',0),(-1003,'Tres',1)");
    dashboard.set("keyword", "pix; boleto");
    dashboard.set("bot_token", "123:abc");
    dashboard.set("telegram_user_id", "42");
    dashboard.set("telegram_username", "@ana");
  }

  httplib::Result upload(const std::string& content, const std::string& name = "backup.json") {
    httplib::MultipartFormDataItems items = {{"backup_file", content, name, "application/json"}};
    return dashboard.client().Post("/backup/restaurar", items);
  }
  std::string download() {
    auto res = dashboard.client().Get("/backup/baixar");
    EXPECT_TRUE(res);
    EXPECT_EQ(200, res->status);
    return res->body;
  }
  std::vector<long long> selected() {
    auto db = dashboard.db();
    SQLite::Statement st(db, "SELECT chat_id FROM chats WHERE selected=1 ORDER BY chat_id DESC");
    std::vector<long long> ids;
    while (st.executeStep()) ids.push_back(st.getColumn(0).getInt64());
    return ids;
  }
  // The document re-signed after `change`, as another build with the same
  // secret would sign it.
  std::string resigned(std::string document, const std::function<void(nlohmann::ordered_json&)>& change,
                       const std::string& identity = "42") {
    auto parsed = nlohmann::ordered_json::parse(document);
    change(parsed["payload"]);
    parsed["signature"] = backup::signature(nlohmann::json::parse(parsed["payload"].dump()), identity,
                                                    backup::backup_secret(platform::Env::real()));
    return parsed.dump(2);
  }

  // Declared before `dashboard`, whose initializer needs the path; destruction runs in reverse, so
  // the directory outlives the Dashboard that uses it.
  TempDir dir;
  Dashboard dashboard{dir.path()};
};

TEST_F(BackupRoutes, DownloadIsAPrettySignedDocumentThatRestores) {
  auto res = dashboard.client().Get("/backup/baixar");
  ASSERT_TRUE(res);
  EXPECT_EQ("application/json", res->get_header_value("Content-Type"));
  EXPECT_NE(std::string::npos,
            res->get_header_value("Content-Disposition").find("attachment; filename=\"zelor-fenwa-backup-20"));
  const std::string& document = res->body;
  // Pins the two-space indent and the order of the first members, which a json type that sorts its
  // members would not keep.
  EXPECT_EQ(0u, document.find("{\n  \"payload\": {\n    \"version\": 1,\n    \"created_at\": \""));
  EXPECT_NE('\n', document.back());
  auto parsed = nlohmann::ordered_json::parse(document);
  EXPECT_EQ("42", parsed["payload"]["telegram_user_id"]);
  EXPECT_EQ("@ana", parsed["payload"]["telegram_username"]);
  // The time is UTC with an explicit +00:00; the six-digit fraction may be absent.
  EXPECT_TRUE(std::regex_match(parsed["payload"]["created_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)")));
  // bot_chat_id was never set, so it must be absent here and not appear as an empty value.
  EXPECT_EQ(nlohmann::ordered_json::parse(R"({"keyword": "pix; boleto", "bot_token": "123:abc"})"),
            parsed["payload"]["settings"]);
  EXPECT_EQ(2u, parsed["payload"]["selected_chats"].size());

  // Change the configuration, then restore a re-indented copy.
  dashboard.set("keyword", "outra");
  dashboard.set("bot_chat_id", "777");
  {
    auto db = dashboard.db();
    // Flips each row, leaving only -1002 selected, so the restore has to both select and deselect
    // chats.
    db.exec("UPDATE chats SET selected = 1 - selected");
  }
  auto restored = upload(parsed.dump(8));
  ASSERT_TRUE(restored);
  EXPECT_EQ("Backup restaurado com segurança.", notice_of(restored));
  EXPECT_EQ("backup", location_params(restored).find("view")->second);
  EXPECT_EQ("pix; boleto", dashboard.get("keyword"));
  EXPECT_EQ("777", dashboard.get("bot_chat_id"));  // not in the document: kept
  EXPECT_EQ((std::vector<long long>{-1001, -1003}), selected());
}

TEST_F(BackupRoutes, RefusalsInTheirOrderChangeNothing) {
  std::string good = download();
  dashboard.set("keyword", "atual");
  std::string tampered = good;
  // Turns "pix; boleto" into "PIX; boleto" and leaves the signature as it was.
  tampered.replace(tampered.find("pix; boleto"), 3, "PIX");
  auto unsigned_doc = nlohmann::ordered_json::parse(good);
  unsigned_doc["signature"] = 12345;
  // About 400 KB; only its signature is wrong.
  std::string deep = R"({"payload": {"version": 1, "telegram_user_id": "42", "x": )" + std::string(200'000, '[') +
                     std::string(200'000, ']') + R"(}, "signature": ")" + std::string(64, '0') + "\"}";
  // Padded with spaces to exactly MAX_BACKUP_BYTES; JSON allows trailing white space, so the
  // document and its signature stay valid.
  std::string big_valid(backup::MAX_BACKUP_BYTES, ' ');
  big_valid.replace(0, good.size(), good);
  // The cases follow the order of the checks: form, version, account, signature, content. "version
  // 2" is signed for account 7 while its payload still says 42, yet the version notice must win,
  // so that check precedes the signature. The last two cases carry a good signature and fail only
  // on their content.
  struct Case {
    std::string what, content, notice;
  } cases[] = {
      {"empty file", "", "Arquivo de backup inválido ou danificado."},
      {"not utf-8", "{\"payload\": {\"x\": \"\xff\"}, \"signature\": \"\"}", "Arquivo de backup inválido ou danificado."},
      {"array", "[]", "Arquivo de backup inválido ou danificado."},
      {"no signature", R"({"payload": {}})", "Arquivo de backup inválido ou danificado."},
      {"nested 200,000 deep", deep, "Arquivo de backup inválido ou danificado."},
      {"version 2", resigned(good, [](auto& p) { p["version"] = 2; }, "7"), "Esta versão de backup não é compatível."},
      {"other account", resigned(good, [](auto& p) { p["telegram_user_id"] = "7"; }, "7"),
       "Este backup pertence a outra conta do Telegram."},
      {"no account id", resigned(good, [](auto& p) { p.erase("telegram_user_id"); }),
       "Este backup pertence a outra conta do Telegram."},
      {"changed value", tampered, "A assinatura do backup é inválida; nenhum dado foi alterado."},
      {"signature not text", unsigned_doc.dump(), "A assinatura do backup é inválida; nenhum dado foi alterado."},
      {"settings not object", resigned(good, [](auto& p) { p["settings"] = "x"; }), "O conteúdo do backup é inválido."},
      {"chat not a number", resigned(good, [](auto& p) { p["selected_chats"] = {-1002, "abc"}; }),
       "O conteúdo do backup é inválido."},
  };
  for (const auto& c : cases) {
    auto res = upload(c.content);
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(c.notice, notice_of(res)) << c.what;
    // `good` holds "pix; boleto", so a restore that wrote settings before refusing would show
    // here. The selection check does the same for the list that begins with the usable id -1002
    // and then fails on "abc".
    EXPECT_EQ("atual", dashboard.get("keyword")) << c.what;
    EXPECT_EQ((std::vector<long long>{-1001, -1003}), selected()) << c.what;
  }
  // No exit status means the Dashboard survived all the refused uploads, the deeply nested one
  // included.
  EXPECT_FALSE(dashboard.exit_status().has_value());

  // Exactly at the limit the file is read; one byte more is refused unread.
  EXPECT_EQ("Backup restaurado com segurança.", notice_of(upload(big_valid)));
  EXPECT_EQ("O arquivo ultrapassa o limite de 2 MB.", notice_of(upload(big_valid + " ")));
  EXPECT_EQ("O arquivo ultrapassa o limite de 2 MB.", notice_of(upload(std::string(3'000'000, ' '))));
}

TEST_F(BackupRoutes, RestoreSkipsForeignMembersAndEmptySelectionDeselectsAll) {
  std::string document = resigned(download(), [](auto& p) {
    // Only keyword may be taken: bot_chat_id is a number and not text, and monitor_enabled is left
    // unset even though its value is text. bot_token is missing from the document, so its stored
    // value stays.
    p["settings"] = {{"keyword", "novo"}, {"bot_chat_id", 5}, {"monitor_enabled", "0"}};
    p["selected_chats"] = nlohmann::ordered_json::array();
  });
  EXPECT_EQ("Backup restaurado com segurança.", notice_of(upload(document)));
  EXPECT_EQ("novo", dashboard.get("keyword"));
  EXPECT_EQ("123:abc", dashboard.get("bot_token"));
  EXPECT_FALSE(dashboard.get("bot_chat_id").has_value());
  EXPECT_FALSE(dashboard.get("monitor_enabled").has_value());
  EXPECT_TRUE(selected().empty());

  // An id written as text is accepted like a number. -999 has no row in chats and is passed over
  // without failing the restore.
  document = resigned(document, [](auto& p) { p["selected_chats"] = {"-1002", -999}; });
  EXPECT_EQ("Backup restaurado com segurança.", notice_of(upload(document)));
  EXPECT_EQ((std::vector<long long>{-1002}), selected());
}

// "%FF%FE" as a browser would never send it: stored as U+FFFD, from either
// kind of form body.
TEST_F(BackupRoutes, FormTextThatIsNotUtf8IsRepairedBeforeItIsStored) {
  const std::string fffd = "\xEF\xBF\xBD";
  auto posted = dashboard.client().Post("/grupos", "keyword=promo%FF%FE&chat_ids=-1001",
                                        "application/x-www-form-urlencoded");
  ASSERT_TRUE(posted);
  EXPECT_EQ("Grupos monitorados atualizados.", notice_of(posted));
  EXPECT_EQ("promo" + fffd + fffd, dashboard.get("keyword"));
  EXPECT_EQ("promo" + fffd + fffd, nlohmann::json::parse(download())["payload"]["settings"]["keyword"]);

  // A lone lead byte, then a surrogate: one U+FFFD per ill-formed byte.
  httplib::MultipartFormDataItems form = {{"keyword", "multi\xC3(\xED\xA0\x80", "", ""}};
  EXPECT_EQ("Grupos monitorados atualizados.", notice_of(dashboard.client().Post("/grupos", form)));
  // C3 opens a two-byte sequence, but "(" cannot continue it, so C3 alone is replaced and "("
  // survives. ED A0 80 would encode a surrogate, which UTF-8 forbids, and gives three
  // replacements.
  EXPECT_EQ("multi" + fffd + "(" + fffd + fffd + fffd, dashboard.get("keyword"));
}

// Written before the forms repaired their fields, or by another program.
TEST_F(BackupRoutes, StoredTextThatIsNotUtf8StillDownloadsABackupThatRestores) {
  // Set straight in the store, past the form handling that would have repaired the bytes.
  dashboard.set("keyword", "pix\xFF");
  dashboard.set("bot_token", "123:abc\xC3");
  dashboard.set("telegram_username", "@ana\xED\xA0\x80");
  {
    auto db = dashboard.db();
    // The cast relabels the blob's byte as text without checking it, so each chat name holds a
    // bare FF.
    db.exec("UPDATE chats SET name = 'Gr' || CAST(X'FF' AS TEXT) || 'upo'");
  }
  std::string document = download();
  const std::string fffd = "\xEF\xBF\xBD";
  auto parsed = nlohmann::json::parse(document);  // valid UTF-8 throughout
  EXPECT_EQ("pix" + fffd, parsed["payload"]["settings"]["keyword"]);
  EXPECT_EQ("123:abc" + fffd, parsed["payload"]["settings"]["bot_token"]);

  dashboard.set("keyword", "outra");
  EXPECT_EQ("Backup restaurado com segurança.", notice_of(upload(document)));
  // The restore writes the repaired text; the original FF byte does not come back.
  EXPECT_EQ("pix" + fffd, dashboard.get("keyword"));
}

TEST_F(BackupRoutes, NeedsAFileAndAConfirmedAccount) {
  httplib::MultipartFormDataItems no_file = {{"other", "x", "", ""}};
  EXPECT_EQ("Escolha um arquivo de backup.", notice_of(dashboard.client().Post("/backup/restaurar", no_file)));
  // The content is there, but an empty file name alone counts as no file chosen.
  EXPECT_EQ("Escolha um arquivo de backup.", notice_of(upload("{}", "")));

  std::string good = download();
  // An empty id is treated as an account not yet confirmed, for download and restore alike.
  dashboard.set("telegram_user_id", "");
  auto res = dashboard.client().Get("/backup/baixar");
  ASSERT_TRUE(res);
  EXPECT_EQ(302, res->status);
  EXPECT_EQ("Confirme a conta do Telegram antes de usar o backup.", notice_of(res));
  // The upload is not even JSON, yet the account notice appears: the account is checked before the
  // content is judged.
  EXPECT_EQ("Confirme a conta do Telegram antes de usar o backup.", notice_of(upload("não é json")));
}

TEST_F(BackupRoutes, TheRulesTravelWithTheBackupAndAnOlderBackupLeavesThemAlone) {
  auto rules = [&] {
    auto db = dashboard.db();
    auto text = [&](const std::string& sql) {
      SQLite::Statement st(db, sql);
      std::string out;
      while (st.executeStep()) out += (out.empty() ? "" : ",") + st.getColumn(0).getString();
      return out;
    };
    return text("SELECT key||'='||value FROM settings WHERE key IN ('exclusion_words','ignore_accents',"
                "'quiet_hours_start','quiet_hours_end') ORDER BY key") + " | " +
           text("SELECT keyword||':'||exclusions||':'||chats_limited FROM keyword_rules ORDER BY keyword") + " | " +
           text("SELECT keyword||':'||chat_id FROM keyword_chats ORDER BY keyword") + " | " +
           text("SELECT sender_id||':'||name FROM muted_senders ORDER BY sender_id");
  };
  {
    auto db = dashboard.db();
    db.exec("INSERT INTO settings(key,value) VALUES('exclusion_words','sorteio'),('ignore_accents','1'),"
            "('quiet_hours_start','23:00'),('quiet_hours_end','07:00')");
    db.exec("INSERT INTO keyword_rules(keyword,exclusions,chats_limited) VALUES('pix','patrocinado',1),('boleto','',0)");
    db.exec("INSERT INTO keyword_chats(keyword,chat_id) VALUES('pix',-1003)");
    db.exec("INSERT INTO muted_senders(sender_id,name) VALUES(503,'AlertaBot'),(-100777,'Canal')");
  }
  const std::string saved = rules();
  EXPECT_EQ(saved,
            "exclusion_words=sorteio,ignore_accents=1,quiet_hours_end=07:00,quiet_hours_start=23:00 | "
            "boleto::0,pix:patrocinado:1 | pix:-1003 | -100777:Canal,503:AlertaBot");
  const std::string document = download();
  EXPECT_EQ(nlohmann::ordered_json::parse(document)["payload"]["rules"]["quiet_hours"],
            nlohmann::ordered_json::parse(R"({"start": "23:00", "end": "07:00"})"));
  {
    auto db = dashboard.db();
    db.exec("DELETE FROM keyword_chats");
    db.exec("DELETE FROM keyword_rules");
    db.exec("DELETE FROM muted_senders");
    db.exec("UPDATE settings SET value='' WHERE key IN ('exclusion_words','quiet_hours_start','quiet_hours_end')");
  }
  ASSERT_EQ("Backup restaurado com segurança.", notice_of(upload(document)));
  EXPECT_EQ(saved, rules());

  // A backup from before the rules restores the rest and leaves them alone.
  dashboard.set("keyword", "outra");
  auto older = upload(resigned(document, [](nlohmann::ordered_json& payload) { payload.erase("rules"); }));
  ASSERT_EQ("Backup restaurado com segurança.", notice_of(older));
  EXPECT_EQ("pix; boleto", dashboard.get("keyword"));
  EXPECT_EQ(saved, rules());

  // A pattern the matcher refuses is named, and nothing changes.
  dashboard.set("keyword", "outra");
  auto refused = upload(resigned(document, [](nlohmann::ordered_json& payload) {
    payload["rules"]["exclusions"] = "sorteio, /(/";
  }));
  EXPECT_NE(std::string::npos, notice_of(refused).find("/(/")) << notice_of(refused);
  EXPECT_EQ("outra", dashboard.get("keyword"));
  EXPECT_EQ(saved, rules());
}

}  // namespace
}  // namespace zf::testing
