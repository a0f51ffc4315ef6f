// A test on a fresh database file of its own, created with the schema.
#pragma once

#include <gtest/gtest.h>

#include "storage/storage.h"
#include "tests/test_support.h"

namespace zf::testing {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::set_env("ZELOR_DB_PATH", store_dir_ / "store.db");
    storage::reset_db_path_for_testing();
    storage::init_db();
  }
  void TearDown() override {
    testing::unset_env("ZELOR_DB_PATH");
    storage::reset_db_path_for_testing();
  }
  TempDir store_dir_;
};

}  // namespace zf::testing
