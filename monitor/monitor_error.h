// The monitor's failure of the moment that the store itself cannot carry:
// alerts it could not store yet. Kept in `.monitor_bug.error` in the data
// directory, beside the PID file, because while the store refuses writes a
// setting could not say so; the dashboard's /status reads it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zf::monitor {

inline constexpr char kStoreRefused[] = "Falha ao gravar alertas no banco de dados. Tentando novamente.";

// `.monitor_bug.error` in the data directory.
std::filesystem::path path();

// No error. Called at the monitor's start, so a killed monitor's text goes.
void reset();
// Best effort: a failure to write the notice is not the monitor's to end on.
void set(std::string_view text);
// At the monitor's end; a missing file is no error.
void remove();

// The current text, "" when there is none.
std::string read();

}  // namespace zf::monitor
