#include "monitor/text_rules.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <stdexcept>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace zf::text_rules {
namespace {

// Ill-formed UTF-8 reads as U+FFFD, one per maximal ill-formed subsequence,
// everywhere in this file, so lengths, cuts and matching agree. Cuts keep the
// original bytes, so a split message still joins back byte for byte.
UChar32 next_code_point(std::string_view text, std::size_t& i) {
  UChar32 c;
  auto length = static_cast<int32_t>(text.size());
  auto index = static_cast<int32_t>(i);
  U8_NEXT_OR_FFFD(reinterpret_cast<const uint8_t*>(text.data()), index, length, c);
  i = static_cast<std::size_t>(index);
  return c;
}

bool is_word(UChar32 c) {
  constexpr uint32_t kWordCategories = U_GC_L_MASK | U_GC_N_MASK;
  return c == '_' || (U_GET_GC_MASK(c) & kWordCategories) != 0;
}

// Simple case folding, one code point to one: "ß" folds to itself and so
// never equals "ss", while "ẞ", "Σ", "ς" and "ſ" meet their other forms.
// Folding, not lower-casing, because it is the mapping meant for caseless
// comparison (final sigma, long s, Cherokee).
UChar32 fold(UChar32 c) { return u_foldCase(c, U_FOLD_CASE_DEFAULT); }

// ICU's answers for ASCII, taken once, keep the per-byte loop off the
// property tries for the bulk of chat text.
struct AsciiProperties {
  std::array<char, 128> folded;
  std::array<bool, 128> word;
};

const AsciiProperties& ascii_properties() {
  static const AsciiProperties properties = [] {
    AsciiProperties p{};
    for (UChar32 c = 0; c < 128; ++c) {
      p.folded[c] = static_cast<char>(fold(c));
      p.word[c] = is_word(c);
    }
    return p;
  }();
  return properties;
}

// A text prepared for matching: its case-folded UTF-8, a word flag for every
// byte (of the code point before folding), and the offsets where a whole-word
// match may begin (the start, or just after a character that is no word
// character). Buffers only grow, so a reused instance allocates nothing.
struct FoldedText {
  std::vector<char> bytes;
  std::vector<uint8_t> word;
  std::vector<uint32_t> starts;
  std::size_t size = 0;
  std::size_t start_count = 0;

  void assign(std::string_view text) {
    const AsciiProperties& ascii = ascii_properties();
    std::size_t capacity = text.size() * 3 + U8_MAX_LENGTH;  // U+FFFD for a lone byte triples it
    if (bytes.size() < capacity) {
      bytes.resize(capacity);
      word.resize(capacity);
    }
    if (starts.size() < text.size() + 1) starts.resize(text.size() + 1);

    char* out = bytes.data();
    uint8_t* flags = word.data();
    uint32_t* start = starts.data();
    std::size_t n = 0;
    std::size_t s = 0;
    bool after_word = false;
    for (std::size_t i = 0; i < text.size();) {
      auto byte = static_cast<unsigned char>(text[i]);
      if (!after_word) start[s++] = static_cast<uint32_t>(n);
      if (byte < 0x80) {
        ++i;
        out[n] = ascii.folded[byte];
        after_word = ascii.word[byte];
        flags[n++] = after_word;
        continue;
      }
      UChar32 c = next_code_point(text, i);
      after_word = is_word(c);
      std::size_t begin = n;
      U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(out), n, fold(c));
      std::memset(flags + begin, after_word, n - begin);
    }
    if (!after_word) start[s++] = static_cast<uint32_t>(n);  // only an empty keyword could use it
    size = n;
    start_count = s;
  }

  bool word_at(std::size_t offset) const { return offset < size && word[offset] != 0; }
};

std::string fold_keyword(std::string_view keyword) {
  std::string folded;
  folded.reserve(keyword.size());
  for (std::size_t i = 0; i < keyword.size();) {
    UChar32 c = next_code_point(keyword, i);
    uint8_t buffer[U8_MAX_LENGTH];
    int32_t length = 0;
    U8_APPEND_UNSAFE(buffer, length, fold(c));
    folded.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
  }
  return folded;
}

bool is_white_space(UChar32 c) { return u_isUWhiteSpace(c); }

// The pieces of a configured-keywords text, as views into it.
std::vector<std::string_view> keyword_views(std::string_view value) {
  std::vector<std::string_view> keywords;
  std::size_t i = 0;
  while (i < value.size()) {
    std::size_t end = value.find_first_of(";,\n", i);
    if (end == std::string_view::npos) end = value.size();
    std::string_view piece = value.substr(i, end - i);
    // Trim by code points so that a multi-byte blank (no-break space) goes too.
    std::size_t front = 0;
    while (front < piece.size()) {
      std::size_t next = front;
      if (!is_white_space(next_code_point(piece, next))) break;
      front = next;
    }
    std::size_t back = piece.size();
    while (back > front) {
      auto index = static_cast<int32_t>(back);
      UChar32 c;
      U8_PREV_OR_FFFD(reinterpret_cast<const uint8_t*>(piece.data()), static_cast<int32_t>(front), index, c);
      if (!is_white_space(c)) break;
      back = static_cast<std::size_t>(index);
    }
    if (back > front) keywords.push_back(piece.substr(front, back - front));
    i = end + 1;
  }
  return keywords;
}

bool matches_at(const FoldedText& text, std::size_t offset, std::string_view folded_keyword) {
  std::size_t end = offset + folded_keyword.size();
  return end <= text.size && std::memcmp(text.bytes.data() + offset, folded_keyword.data(), folded_keyword.size()) == 0 &&
         !text.word_at(end);
}

// Index of the first keyword (in the given order) that `text` contains, or
// keywords.size(). One pass over the match starts serves every keyword: each
// start is checked only against keywords that begin with its first byte and
// rank before the best match so far.
std::size_t first_match(const FoldedText& text, const std::vector<std::string>& keywords) {
  constexpr std::size_t kGroup = 64;
  for (std::size_t base = 0; base < keywords.size(); base += kGroup) {
    std::size_t count = std::min(kGroup, keywords.size() - base);
    std::array<uint64_t, 256> by_first_byte{};
    for (std::size_t k = 0; k < count; ++k) {
      const std::string& keyword = keywords[base + k];
      if (!keyword.empty()) by_first_byte[static_cast<unsigned char>(keyword[0])] |= uint64_t{1} << k;
    }
    std::size_t best = count;
    for (std::size_t s = 0; s < text.start_count && best > 0; ++s) {
      uint32_t offset = text.starts[s];
      if (offset >= text.size) break;
      uint64_t candidates = by_first_byte[static_cast<unsigned char>(text.bytes[offset])];
      if (best < kGroup) candidates &= (uint64_t{1} << best) - 1;
      while (candidates != 0) {
        auto k = static_cast<std::size_t>(std::countr_zero(candidates));
        candidates &= candidates - 1;
        if (matches_at(text, offset, keywords[base + k])) {
          best = k;
          break;
        }
      }
    }
    if (best < count) return base + best;
  }
  return keywords.size();
}

FoldedText& scratch() {
  thread_local FoldedText text;
  return text;
}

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
  FoldedText& folded = scratch();
  folded.assign(text);
  std::vector<std::string> keywords{fold_keyword(keyword)};
  return first_match(folded, keywords) == 0;
}

std::vector<std::string> parse_keywords(std::string_view value) {
  std::vector<std::string> keywords;
  for (std::string_view keyword : keyword_views(value)) keywords.emplace_back(keyword);
  return keywords;
}

std::optional<std::string> find_keyword(std::string_view text, std::string_view configured) {
  std::vector<std::string_view> keywords = keyword_views(configured);
  if (keywords.empty()) return std::nullopt;
  thread_local std::vector<std::string> folded_keywords;
  folded_keywords.resize(keywords.size());
  for (std::size_t k = 0; k < keywords.size(); ++k) folded_keywords[k] = fold_keyword(keywords[k]);
  FoldedText& folded = scratch();
  folded.assign(text);
  std::size_t found = first_match(folded, folded_keywords);
  if (found == keywords.size()) return std::nullopt;
  return std::string(keywords[found]);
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
  if (!details.empty() && static_cast<std::size_t>(delivered) == details.size()) return "delivered";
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

std::string notification_body(std::string_view author, std::string_view message) {
  std::size_t end = 0;
  for (std::size_t count = 0; count < 180 && end < message.size(); ++count) next_code_point(message, end);
  std::string body(author);
  body += ": ";
  body.append(message.substr(0, end));
  return body;
}

std::size_t code_point_length(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) next_code_point(text, i);
  return count;
}

std::string to_upper(std::string_view text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  std::string upper;
  unicode.toUpper(icu::Locale::getRoot()).toUTF8String(upper);
  return upper;
}

}  // namespace zf::text_rules
