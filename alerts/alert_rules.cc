/*
 * Splits configured keyword lists and does the minute arithmetic of a daily window. The splitter
 * scans left to right, takes slash-delimited items itself and hands the stretches between them to
 * parse_keywords, so the written order survives. The clock functions share plain minutes after
 * midnight, and nothing here keeps state.
 */
#include "alerts/alert_rules.h"

#include <cstdio>

#include "alerts/keyword_matcher.h"

namespace zf::alerts {

namespace {

bool separator(char c) { return c == ';' || c == ',' || c == '\n'; }
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::vector<std::string> rule_keywords(std::string_view configured) {
  std::vector<std::string> items;
  std::size_t at = 0;
  const std::size_t n = configured.size();
  while (at <= n) {
    std::size_t start = at;
    while (start < n && blank(configured[start])) ++start;
    if (start < n && configured[start] == '/') {
      bool closed = false;
      for (std::size_t slash = start + 1; slash < n && !closed; ++slash) {
        // A slash right after the opening one cannot close. In "/a/b/, c" the slash at 2 is
        // followed by b and passed over; the one at 4 closes, and scanning resumes at 6.
        if (configured[slash] != '/' || slash == start + 1) continue;
        std::size_t after = slash + 1;
        while (after < n && blank(configured[after])) ++after;
        if (after == n || separator(configured[after])) {
          items.emplace_back(configured.substr(start, slash + 1 - start));
          at = after + 1;
          closed = true;
        }
      }
      if (closed) continue;
    }
    // An unclosed slash item is read as plain text, ending at the next separator.
    std::size_t end = at;
    while (end < n && !separator(configured[end])) ++end;
    for (std::string& item : parse_keywords(configured.substr(at, end - at))) items.push_back(std::move(item));
    at = end + 1;
  }
  return items;
}

std::optional<int> clock_minute(std::string_view text) {
  if (text.size() != 5 || text[2] != ':') return std::nullopt;
  for (std::size_t i : {0, 1, 3, 4})
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  const int hours = (text[0] - '0') * 10 + (text[1] - '0');
  const int minutes = (text[3] - '0') * 10 + (text[4] - '0');
  if (hours > 23 || minutes > 59) return std::nullopt;
  return hours * 60 + minutes;
}

std::string clock_text(int minute) {
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d", (minute / 60) % 24, minute % 60);
  return text;
}

bool in_quiet_window(int start, int end, int minute) {
  if (start == end) return false;
  if (start < end) return minute >= start && minute < end;
  // With 1320 to 420, minute 1380 passes the first test, 60 the second, and 420 neither.
  return minute >= start || minute < end;
}

}  // namespace zf::alerts
