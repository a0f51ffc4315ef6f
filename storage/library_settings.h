// SQLite's settings for the whole process, as opposed to a connection's.
#pragma once

namespace zf::storage {

// Turns SQLite's memory statistics off: with them, every allocation of
// every thread takes one global lock, which concurrent requests that each
// open connections feel. SQLite only accepts the setting while it is shut
// down, which it is between store operations: call it before the threads
// start. False when it could not be applied.
bool turn_off_memory_statistics();

}  // namespace zf::storage
