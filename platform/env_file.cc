// The .env dialect: KEY=VALUE lines, blank lines and "#" comments ignored,
// an optional "export " prefix, values either bare (trimmed, a " #" starts a
// comment), single-quoted (literal) or double-quoted (backslash escapes for
// n, t, r, the quote and the backslash). Lines that do not fit are skipped
// rather than refused, so one stray line cannot keep the monitor from starting.
#include "platform/env_file.h"

#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/platform.h"

namespace zf::platform {

namespace {

constexpr std::string_view kBlank = " \t\r";

std::string_view trim(std::string_view text) {
  auto begin = text.find_first_not_of(kBlank);
  if (begin == std::string_view::npos) return {};
  auto end = text.find_last_not_of(kBlank);
  return text.substr(begin, end - begin + 1);
}

std::optional<std::string> parse_value(std::string_view raw) {
  raw = trim(raw);
  if (raw.empty()) return std::string();
  char quote = raw.front();
  if (quote == '\'' || quote == '"') {
    std::string value;
    for (size_t i = 1; i < raw.size(); ++i) {
      char c = raw[i];
      if (c == quote) return value;
      if (quote == '"' && c == '\\' && i + 1 < raw.size()) {
        char next = raw[++i];
        switch (next) {
          case 'n': value += '\n'; break;
          case 't': value += '\t'; break;
          case 'r': value += '\r'; break;
          case '"': case '\\': value += next; break;
          default: value += '\\'; value += next;
        }
        continue;
      }
      value += c;
    }
    return std::nullopt;  // no closing quote
  }
  for (size_t i = 1; i < raw.size(); ++i) {
    if (raw[i] == '#' && (raw[i - 1] == ' ' || raw[i - 1] == '\t')) {
      raw = trim(raw.substr(0, i));
      break;
    }
  }
  return std::string(raw);
}

std::optional<std::pair<std::string, std::string>> parse_line(std::string_view line) {
  line = trim(line);
  if (line.empty() || line.front() == '#') return std::nullopt;
  if (line.starts_with("export ")) line = trim(line.substr(7));
  auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view key = trim(line.substr(0, eq));
  if (key.empty() || key.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
  auto value = parse_value(line.substr(eq + 1));
  if (!value) return std::nullopt;
  return std::make_pair(std::string(key), std::move(*value));
}

}  // namespace

EnvFileValues read_env_file(const std::filesystem::path& path) {
  EnvFileValues values;
  std::ifstream in(path, std::ios::binary);
  if (!in) return values;
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    if (first && line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
    first = false;
    auto entry = parse_line(line);
    if (entry) values.try_emplace(std::move(entry->first), std::move(entry->second));
  }
  return values;
}

std::optional<std::string> env_or_file(Env& env, const EnvFileValues& file, const std::string& name) {
  if (auto value = env.get_env(name)) return value;
  auto it = file.find(name);
  if (it == file.end()) return std::nullopt;
  return it->second;
}

void load_env_file(const std::filesystem::path& path) {
  for (const auto& [name, value] : read_env_file(path)) {
    // Set but empty still counts as set: the environment wins over the file.
    if (!platform::get_env(name)) platform::set_env(name, value);
  }
}

}  // namespace zf::platform
