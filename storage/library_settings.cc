/*
 * Shuts SQLite down, sets the option, then initializes it again even if the option was refused.
 */
#include "storage/library_settings.h"

#include <sqlite3.h>

namespace zf::storage {

bool turn_off_memory_statistics() {
  if (sqlite3_shutdown() != SQLITE_OK) return false;
  bool applied = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  sqlite3_initialize();
  return applied;
}

}  // namespace zf::storage
