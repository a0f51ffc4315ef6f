// The chats the monitor and the login copy in, on a real SQLite file.
#include "storage/chats_store_monitor.h"

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/storage.h"
#include "tests/store_fixture.h"
#include "tests/test_support.h"

namespace zf::storage {
namespace {

using ::testing::ElementsAre;

// Reads the table directly, so the tests judge the stored rows and not what the store's own
// readers make of them.
class ChatsStoreMonitor : public testing::StoreTest {
 protected:
  std::vector<std::string> rows() {
    auto conn = connect();
    // IFNULL shows a missing username as "NULL", which tells it from an empty one. The ids are
    // negative, so descending order puts -1 first.
    auto stmt =
        conn.prepare("SELECT chat_id,name,kind,IFNULL(username,'NULL'),selected FROM chats ORDER BY chat_id DESC");
    std::vector<std::string> out;
    while (stmt.executeStep())
      out.push_back(stmt.getColumn(0).getString() + "|" + stmt.getColumn(1).getString() + "|" +
                    stmt.getColumn(2).getString() + "|" + stmt.getColumn(3).getString() + "|" +
                    stmt.getColumn(4).getString());
    return out;
  }
};

TEST_F(ChatsStoreMonitor, UpsertKeepsTheChoiceStoresNoEmptyUsernameAndChoosesOnlyWhenNoneIs) {
  // The last argument is the chat to choose if none is chosen yet: -2 here. The later call names
  // -3 and changes nothing.
  upsert_chats({{-1, "Um", "grupo", "um"}, {-2, "Dois", "canal", ""}, {-3, "Três", "grupo", std::nullopt}}, -2);
  EXPECT_THAT(rows(), ElementsAre("-1|Um|grupo|um|0", "-2|Dois|canal|NULL|1", "-3|Três|grupo|NULL|0"));

  // Renamed, username gone: the choice stays, and one is chosen already.
  upsert_chats({{-2, "Dois novo", "grupo", std::nullopt}, {-1, "Um", "grupo", ""}}, -3);
  EXPECT_THAT(rows(), ElementsAre("-1|Um|grupo|NULL|0", "-2|Dois novo|grupo|NULL|1", "-3|Três|grupo|NULL|0"));
  EXPECT_EQ(chosen_chat_names(), std::vector<std::string>{"Dois novo"});

  // With all three chosen, the names come back in alphabetical order, which is not the order of
  // their ids.
  connect().exec("UPDATE chats SET selected=1");
  EXPECT_THAT(chosen_chat_names(), ElementsAre("Dois novo", "Três", "Um"));
}

TEST_F(ChatsStoreMonitor, AnUpsertThatFailsPartWayWritesNothing) {
  upsert_chats({{-1, "Um", "grupo", "um"}});
  // Lets the first row of the next upsert through and aborts on the second, so the failure comes
  // after a write has already been made.
  connect().exec(
      "CREATE TRIGGER refuse_bad BEFORE INSERT ON chats WHEN NEW.name='ruim' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_THROW(upsert_chats({{-1, "Um renomeado", "grupo", "um"}, {-5, "ruim", "grupo", std::nullopt}}, -1),
               SQLite::Exception);
  // Neither the new name nor the choice of -1 remains, so rows and choice have to share one
  // transaction.
  EXPECT_THAT(rows(), ElementsAre("-1|Um|grupo|um|0"));
}

}  // namespace
}  // namespace zf::storage
