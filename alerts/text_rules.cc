#include "alerts/text_rules.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <stdexcept>

#include "alerts/unicode_internal.h"
#include "platform/per_thread.h"
#include "platform/text.h"

namespace zf::alerts {
namespace {

// Ill-formed UTF-8 reads as U+FFFD, one per maximal ill-formed subsequence,
// everywhere in this file (next_code_point), so lengths, cuts and matching
// agree. Cuts keep the original bytes, so a split message still joins back
// byte for byte. The character properties come from tables generated from
// the Unicode Character Database at build time (alerts/unicode_internal.h).

// Simple case folding, one code point to one: "ß" folds to itself and so
// never equals "ss", while "ẞ", "Σ", "ς" and "ſ" meet their other forms.
// Folding, not lower-casing, because it is the mapping meant for caseless
// comparison (final sigma, long s, Cherokee).
//
// A code point after folding, ready to copy: its UTF-8 (padded to four
// bytes) and whether the code point before folding is a word character.
struct FoldedUnit {
  char bytes[kUtf8MaxLength];
  uint8_t length;
  uint8_t word;
};

FoldedUnit folded_unit(char32_t c) {
  FoldedUnit unit{};
  const UnicodeRecord& record = unicode_record(c);
  unit.length = static_cast<uint8_t>(encode_utf8(c + static_cast<char32_t>(record.fold_offset), unit.bytes));
  unit.word = (record.flags & kUnicodeWord) != 0;
  return unit;
}

// The units of every code point below U+0800 (ASCII, Latin with accents,
// Greek, Cyrillic, Hebrew, Arabic), ready to copy: nearly all chat text
// needs neither a table lookup nor encoding per character.
constexpr char32_t kCachedUnits = 0x800;

struct CachedUnits {
  std::array<FoldedUnit, kCachedUnits> units;
  // ASCII again, flat, for the tightest loop.
  std::array<char, 128> ascii_folded;
  std::array<uint8_t, 128> ascii_word;
  std::array<uint8_t, 128> ascii_white_space;
};

const CachedUnits& cached_units() {
  static const CachedUnits cache = [] {
    CachedUnits c{};
    for (char32_t cp = 0; cp < kCachedUnits; ++cp) c.units[cp] = folded_unit(cp);
    for (char32_t cp = 0; cp < 128; ++cp) {
      c.ascii_folded[cp] = c.units[cp].bytes[0];
      c.ascii_word[cp] = c.units[cp].word;
      c.ascii_white_space[cp] = is_white_space(cp);
    }
    return c;
  }();
  return cache;
}

// A text prepared for matching: its case-folded UTF-8 and, in increasing
// order, the offsets in it where a whole-word match may begin: the start and
// every code point that follows a character that is no word character (the
// end too, after such a character). Buffers only grow, so a reused instance
// allocates nothing.
struct FoldedText {
  std::vector<char> bytes;
  std::vector<uint32_t> starts;
  std::size_t size = 0;
  std::size_t start_count = 0;

  void assign(std::string_view text, const CachedUnits& cache) {
    // Every unit is written as four bytes; U+FFFD for a lone bad byte triples it.
    std::size_t capacity = text.size() * 3 + kUtf8MaxLength;
    if (bytes.size() < capacity) bytes.resize(capacity);
    if (starts.size() < text.size() + 1) starts.resize(text.size() + 1);

    char* out = bytes.data();
    uint32_t* start = starts.data();
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t length = text.size();
    std::size_t i = 0;
    std::size_t n = 0;
    std::size_t s = 0;
    uint32_t after_other = 1;  // the previous character is no word character, or there is none
    while (i < length) {
      // Runs of ASCII, the bulk of most chat text, take the short road.
      for (unsigned char byte; i < length && (byte = in[i]) < 0x80; ++i) {
        start[s] = static_cast<uint32_t>(n);
        s += after_other;
        out[n++] = cache.ascii_folded[byte];
        after_other = cache.ascii_word[byte] ^ 1u;
      }
      if (i == length) break;
      start[s] = static_cast<uint32_t>(n);
      s += after_other;
      char32_t c = next_code_point(text, i);
      FoldedUnit wide;
      const FoldedUnit* unit;
      if (c < kCachedUnits) {
        unit = &cache.units[c];
      } else {
        wide = folded_unit(c);
        unit = &wide;
      }
      std::memcpy(out + n, unit->bytes, kUtf8MaxLength);
      n += unit->length;
      after_other = unit->word ^ 1u;
    }
    start[s] = static_cast<uint32_t>(n);
    s += after_other;
    size = n;
    start_count = s;
  }

  // Whether the character at `offset` (a code point boundary at or after
  // starts[from]) is a word character: it is exactly when the offset after it
  // is not listed.
  bool word_at(std::size_t offset, std::size_t from) const {
    if (offset >= size) return false;
    std::size_t next = offset + utf8_length(static_cast<unsigned char>(bytes[offset]));
    return !std::binary_search(starts.begin() + static_cast<std::ptrdiff_t>(from),
                               starts.begin() + static_cast<std::ptrdiff_t>(start_count), static_cast<uint32_t>(next));
  }
};

void append_folded(std::string_view keyword, std::string& out, const CachedUnits& cache) {
  std::size_t n = out.size();
  out.resize(n + keyword.size() * 3 + kUtf8MaxLength);
  for (std::size_t i = 0; i < keyword.size();) {
    char32_t c = next_code_point(keyword, i);
    FoldedUnit unit = c < kCachedUnits ? cache.units[c] : folded_unit(c);
    std::memcpy(out.data() + n, unit.bytes, kUtf8MaxLength);
    n += unit.length;
  }
  out.resize(n);
}

bool is_blank(char32_t c, const CachedUnits& cache) {
  return c < 128 ? cache.ascii_white_space[c] != 0 : is_white_space(c);
}

bool is_separator(char c, KeywordSplit split) {
  return c == ';' || c == ',' || (c == '\n' && split == KeywordSplit::kMonitor);
}

// `piece` without the blanks around it: Unicode white space by code points
// for the monitor, so that a multi-byte blank (no-break space) goes too;
// ASCII blanks only for the page.
std::string_view trimmed(std::string_view piece, KeywordSplit split, const CachedUnits& cache) {
  if (split == KeywordSplit::kPage) {
    const std::size_t front = piece.find_first_not_of(platform::kBlanks);
    if (front == std::string_view::npos) return {};
    return piece.substr(front, piece.find_last_not_of(platform::kBlanks) + 1 - front);
  }
  std::size_t front = 0;
  while (front < piece.size()) {
    std::size_t next = front;
    if (!is_blank(next_code_point(piece, next), cache)) break;
    front = next;
  }
  std::size_t back = piece.size();
  while (back > front) {
    // The last code point, found as reading forwards would: back over trail
    // bytes to a lead, then forwards. A blank is well-formed and ends right
    // at `back`; anything else there is no blank.
    std::size_t start = back - 1;
    while (start > front && back - start < kUtf8MaxLength && (static_cast<unsigned char>(piece[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::size_t end = start;
    if (!is_blank(next_code_point(piece, end), cache) || end != back) break;
    back = start;
  }
  return piece.substr(front, back - front);
}

// Calls `take` with each keyword of a configured-keywords text, as a view
// into it, in order.
template <typename Take>
void for_each_keyword(std::string_view value, KeywordSplit split, Take take) {
  const CachedUnits& cache = cached_units();
  std::size_t i = 0;
  while (i < value.size()) {
    std::size_t end = i;
    while (end < value.size() && !is_separator(value[end], split)) ++end;
    const std::string_view keyword = trimmed(value.substr(i, end - i), split, cache);
    if (!keyword.empty()) take(keyword);
    i = end + 1;
  }
}

// Keywords as spelled and case-folded, back to back in one buffer.
struct KeywordSet {
  std::vector<std::string_view> spelled;
  std::string folded;
  std::vector<std::size_t> folded_ends;

  void clear() {
    spelled.clear();
    folded.clear();
    folded_ends.clear();
  }
  void add(std::string_view keyword, const CachedUnits& cache) {
    spelled.push_back(keyword);
    append_folded(keyword, folded, cache);
    folded_ends.push_back(folded.size());
  }
  std::size_t size() const { return spelled.size(); }
  std::string_view folded_at(std::size_t k) const {
    std::size_t begin = k == 0 ? 0 : folded_ends[k - 1];
    return std::string_view(folded).substr(begin, folded_ends[k] - begin);
  }
};

// Whether the keyword matches at text.starts[s].
bool matches_at(const FoldedText& text, std::size_t s, std::string_view folded_keyword) {
  std::size_t offset = text.starts[s];
  std::size_t end = offset + folded_keyword.size();
  return end <= text.size &&
         std::memcmp(text.bytes.data() + offset, folded_keyword.data(), folded_keyword.size()) == 0 &&
         !text.word_at(end, s);
}

// Which keywords of a group of up to 64 may begin at a place: one bit per
// pair of first bytes, which turns most places away before anything else,
// then a mask of keywords per first byte. Kept clean between calls, so a call
// touches only the entries of its own keywords.
struct StartFilter {
  std::array<uint64_t, 256> by_first_byte{};
  std::array<uint64_t, 65536 / 64> pairs{};

  static std::size_t pair(unsigned char first, unsigned char second) { return std::size_t{first} << 8 | second; }

  void mark(std::string_view keyword, std::size_t k, bool on) {
    auto first = static_cast<unsigned char>(keyword[0]);
    if (on) {
      by_first_byte[first] |= uint64_t{1} << k;
    } else {
      by_first_byte[first] = 0;
    }
    if (keyword.size() == 1) {
      // Any second byte: the 256 pairs of this first byte are four words.
      for (std::size_t w = 0; w < 4; ++w) pairs[pair(first, 0) / 64 + w] = on ? ~uint64_t{0} : 0;
      return;
    }
    std::size_t p = pair(first, static_cast<unsigned char>(keyword[1]));
    if (on) {
      pairs[p / 64] |= uint64_t{1} << (p % 64);
    } else {
      pairs[p / 64] = 0;
    }
  }

  bool may_begin(const char* at) const {
    std::size_t p = pair(static_cast<unsigned char>(at[0]), static_cast<unsigned char>(at[1]));
    return (pairs[p / 64] >> (p % 64) & 1) != 0;
  }
};

// Index of the first keyword (in the given order) that `text` contains, or
// keywords.size(). One pass over the match starts serves every keyword: each
// start is checked only against keywords that begin with its first bytes and
// rank before the best match so far.
std::size_t first_match(const FoldedText& text, const KeywordSet& keywords) {
  constexpr std::size_t kGroup = 64;
  thread_local StartFilter filter;
  for (std::size_t base = 0; base < keywords.size(); base += kGroup) {
    std::size_t count = std::min(kGroup, keywords.size() - base);
    for (std::size_t k = 0; k < count; ++k) filter.mark(keywords.folded_at(base + k), k, true);
    std::size_t best = count;
    for (std::size_t s = 0; s < text.start_count && best > 0; ++s) {
      uint32_t offset = text.starts[s];
      if (offset >= text.size) break;
      // Reading one byte past the text stays inside the buffer's slack.
      if (!filter.may_begin(text.bytes.data() + offset)) continue;
      uint64_t candidates = filter.by_first_byte[static_cast<unsigned char>(text.bytes[offset])];
      if (best < kGroup) candidates &= (uint64_t{1} << best) - 1;
      while (candidates != 0) {
        auto k = static_cast<std::size_t>(std::countr_zero(candidates));
        candidates &= candidates - 1;
        if (matches_at(text, s, keywords.folded_at(base + k))) {
          best = k;
          break;
        }
      }
    }
    for (std::size_t k = 0; k < count; ++k) filter.mark(keywords.folded_at(base + k), k, false);
    if (best < count) return base + best;
  }
  return keywords.size();
}

// Per-thread buffers: the monitor matches every message, and reusing them
// keeps that free of allocation.
struct Scratch {
  FoldedText text;
  KeywordSet keywords;
};

Scratch& scratch() { return platform::per_thread<Scratch>(); }

// Byte offset of every code point, plus the end.
std::vector<std::size_t> code_point_offsets(std::string_view text) {
  std::vector<std::size_t> offsets;
  offsets.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size();) {
    offsets.push_back(i);
    next_code_point(text, i);
  }
  offsets.push_back(text.size());
  return offsets;
}

std::size_t decimal_digits(std::size_t n) {
  std::size_t digits = 1;
  while (n >= 10) {
    n /= 10;
    ++digits;
  }
  return digits;
}

// "\n\n[Parte i/n]" with i written as wide as n.
std::size_t suffix_length(std::size_t parts) { return 2 + 7 + 2 * decimal_digits(parts) + 2; }

// Chunk ends (in code points) for payload limit `payload`: at most `payload`
// long, ending just after the last space or line feed inside the window when
// there is one, cut hard otherwise.
void cut_chunks(std::string_view message, const std::vector<std::size_t>& offsets, std::size_t payload,
                std::vector<std::size_t>& ends) {
  ends.clear();
  std::size_t total = offsets.size() - 1;
  std::size_t start = 0;
  while (start < total) {
    std::size_t end = std::min(start + payload, total);
    if (end < total) {
      for (std::size_t k = end; k > start; --k) {
        char c = message[offsets[k - 1]];
        if (c == ' ' || c == '\n') {
          end = k;
          break;
        }
      }
    }
    ends.push_back(end);
    start = end;
  }
}

constexpr const char* kLimitTooSmall = "O limite é pequeno demais para numerar as partes.";

}  // namespace

bool contains_keyword(std::string_view text, std::string_view keyword) {
  if (keyword.empty()) return false;
  Scratch& buffers = scratch();
  buffers.keywords.clear();
  const CachedUnits& cache = cached_units();
  buffers.keywords.add(keyword, cache);
  buffers.text.assign(text, cache);
  return first_match(buffers.text, buffers.keywords) == 0;
}

std::vector<std::string> parse_keywords(std::string_view value, KeywordSplit split) {
  std::vector<std::string> keywords;
  for_each_keyword(value, split, [&](std::string_view keyword) { keywords.emplace_back(keyword); });
  return keywords;
}

std::optional<std::string> find_keyword(std::string_view text, std::string_view configured) {
  Scratch& buffers = scratch();
  KeywordSet& keywords = buffers.keywords;
  keywords.clear();
  const CachedUnits& cache = cached_units();
  for_each_keyword(configured, KeywordSplit::kMonitor, [&](std::string_view keyword) { keywords.add(keyword, cache); });
  if (keywords.size() == 0) return std::nullopt;
  buffers.text.assign(text, cache);
  std::size_t found = first_match(buffers.text, keywords);
  if (found == keywords.size()) return std::nullopt;
  return std::string(keywords.spelled[found]);
}

std::vector<std::pair<std::size_t, std::size_t>> keyword_spans(std::string_view text, std::string_view keyword) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  if (keyword.empty()) return spans;
  Scratch& buffers = scratch();
  const CachedUnits& cache = cached_units();
  buffers.keywords.clear();
  buffers.keywords.add(keyword, cache);
  const std::string_view folded = buffers.keywords.folded_at(0);
  const FoldedText& folded_text = buffers.text;
  buffers.text.assign(text, cache);

  // Offsets in the folded text first, the begin and end of each occurrence.
  std::vector<std::size_t> bounds;
  for (std::size_t s = 0, resume = 0; s < folded_text.start_count; ++s) {
    const std::size_t offset = folded_text.starts[s];
    if (offset >= folded_text.size) break;
    if (offset < resume || !matches_at(folded_text, s, folded)) continue;
    resume = offset + folded.size();
    bounds.push_back(offset);
    bounds.push_back(resume);
  }
  // Folding may change a code point's length (U+212A KELVIN SIGN becomes
  // "k") but never the number of code points, so walking both texts one
  // code point at a time turns folded offsets into the text's own.
  std::size_t i = 0;
  std::size_t n = 0;
  std::size_t k = 0;
  while (k < bounds.size()) {
    while (k < bounds.size() && bounds[k] == n) bounds[k++] = i;
    if (i >= text.size()) break;
    const char32_t c = next_code_point(text, i);
    n += c < kCachedUnits ? cache.units[c].length : folded_unit(c).length;
  }
  for (std::size_t b = 0; b + 1 < bounds.size(); b += 2) spans.emplace_back(bounds[b], bounds[b + 1]);
  return spans;
}

std::vector<std::string> split_telegram_message(std::string_view message, std::size_t limit) {
  std::vector<std::size_t> offsets = code_point_offsets(message);
  std::size_t total = offsets.size() - 1;
  if (total <= limit) return {std::string(message)};
  if (limit < 20) throw std::invalid_argument(kLimitTooSmall);

  // The suffix length depends on the number of parts and the number of parts
  // on the room the suffix leaves; a smaller payload never gives fewer parts,
  // so the count only grows until it holds.
  std::size_t parts = 2;
  std::vector<std::size_t> ends;
  for (;;) {
    std::size_t suffix = suffix_length(parts);
    // Tens of thousands of parts under a tiny limit leave no room for text.
    if (suffix >= limit) throw std::invalid_argument(kLimitTooSmall);
    cut_chunks(message, offsets, limit - suffix, ends);
    if (ends.size() == parts) break;
    parts = ends.size();
  }

  std::vector<std::string> result;
  result.reserve(parts);
  std::size_t start = 0;
  for (std::size_t i = 0; i < parts; ++i) {
    std::string part(message.substr(offsets[start], offsets[ends[i]] - offsets[start]));
    part += "\n\n[Parte " + std::to_string(i + 1) + "/" + std::to_string(parts) + "]";
    result.push_back(std::move(part));
    start = ends[i];
  }
  return result;
}

std::optional<std::string> telegram_message_link(std::int64_t chat_id, std::int64_t message_id,
                                                 std::optional<std::string_view> username) {
  constexpr std::string_view kHost = "https://t.me";
  if (username) {
    std::string_view name = *username;
    name.remove_prefix(std::min(name.find_first_not_of('@'), name.size()));
    // A name of nothing but at signs would give a broken address; such a
    // chat is treated like one without a username.
    if (!name.empty()) return std::string(kHost) + "/" + std::string(name) + "/" + std::to_string(message_id);
  }
  std::string id = std::to_string(chat_id);
  if (id.size() > 4 && id.starts_with("-100")) {
    return std::string(kHost) + "/c/" + id.substr(4) + "/" + std::to_string(message_id);
  }
  return std::nullopt;
}

std::string delivery_state(const DeliveryDetails& details) {
  auto delivered = std::count_if(details.begin(), details.end(),
                                 [](const auto& entry) { return entry.second == "delivered"; });
  // A channel held back on purpose (the quiet hours) neither delivered nor
  // failed: it is left out of the count.
  auto held = std::count_if(details.begin(), details.end(),
                            [](const auto& entry) { return entry.second.rfind("held", 0) == 0; });
  if (!details.empty() && static_cast<std::size_t>(delivered + held) == details.size()) return "delivered";
  if (delivered > 0) return "partial";
  return "failed";
}

std::string alert_text(const AlertFields& alert) {
  std::string text = "🚨 " + notification_title(alert.keyword);
  text += "\nGrupo: " + alert.chat_name;
  text += "\nAutor: " + alert.author;
  text += "\n\n" + alert.message + "\n\n";
  if (alert.message_link && !alert.message_link->empty()) {
    text += "🔗 Abrir mensagem: " + *alert.message_link;
  } else {
    text += "Link direto indisponível para este tipo de grupo.";
  }
  return text;
}

std::string notification_title(std::string_view keyword) { return to_upper(keyword) + " detectado"; }

std::string_view first_code_points(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t seen = 0; seen < count && end < text.size(); ++seen) next_code_point(text, end);
  return text.substr(0, end);
}

std::string notification_body(std::string_view author, std::string_view message) {
  std::string body(author);
  body += ": ";
  body.append(first_code_points(message, 180));
  return body;
}

std::size_t code_point_length(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) next_code_point(text, i);
  return count;
}

std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    // A U+FFFD written in the text itself comes out as the same three bytes.
    if (next_code_point(text, i) == 0xFFFD)
      out += "\xEF\xBF\xBD";
    else
      out.append(text.substr(start, i - start));
  }
  return out;
}

std::size_t full_upper(char32_t c, char32_t (&out)[kFullUpperMax]) {
  const UnicodeRecord& record = unicode_record(c);
  if ((record.flags & kUnicodeFullUpper) != 0) {
    const FullUpperMapping* end = kFullUpperMappings + kFullUpperMappingCount;
    const FullUpperMapping* mapping =
        std::lower_bound(kFullUpperMappings, end, c, [](const FullUpperMapping& m, char32_t key) { return m.c < key; });
    std::copy_n(mapping->upper, mapping->length, out);
    return mapping->length;
  }
  out[0] = c + static_cast<char32_t>(record.upper_offset);
  return 1;
}

// Root, not a language's: "ß" becomes "SS" and "i" stays "I" everywhere.
std::string to_upper(std::string_view text) {
  std::string upper;
  upper.reserve(text.size());
  char32_t mapped[kFullUpperMax];
  char bytes[kUtf8MaxLength];
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t count = full_upper(next_code_point(text, i), mapped);
    for (std::size_t k = 0; k < count; ++k) upper.append(bytes, encode_utf8(mapped[k], bytes));
  }
  return upper;
}

}  // namespace zf::alerts
