// The settings table by key, for storage/ alone: the rest of the code asks
// the named operations (settings_store.h, update_store.h), so a key and its
// default are spelled in one place. Tests read and seed keys through it.
#pragma once

#include <string>
#include <string_view>

namespace zf::storage {

// The stored value, or `default_value` only when the key has no row.
std::string get_setting(std::string_view key, std::string_view default_value = "");
void set_setting(std::string_view key, std::string_view value);
// Stores the number `value` under `key` unless a larger one is already there;
// a stored number above `ceiling` (written under a clock since set back)
// counts as absent. One statement, so writers in several processes only ever
// move the value later.
void raise_setting(std::string_view key, double value, double ceiling);

}  // namespace zf::storage
