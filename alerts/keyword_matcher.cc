#include "alerts/keyword_matcher.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <stdexcept>

#include "platform/per_thread.h"
#include "platform/text.h"
#include "platform/unicode_tables.h"
#include "platform/unicode_text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zf::alerts {

using platform::AccentFold;
using platform::accent_fold;
using platform::code_point_length;
using platform::encode_utf8;
using platform::is_white_space;
using platform::kAccentFoldMax;
using platform::kReplacementCharacter;
using platform::kUnicodeAccentFolds;
using platform::kUnicodeFoldMixed;
using platform::kUnicodeNonspacingMark;
using platform::kUnicodeWord;
using platform::kUtf8MaxLength;
using platform::next_code_point;
using platform::unicode_record;
using platform::UnicodeRecord;
using platform::utf8_length;
using platform::valid_utf8;

namespace {

// How a message is compared with the literal keywords. Each code point is
// case-folded (simple folding, one code point to one: "ß" never equals "ss",
// while "ẞ", "Σ", "ς" and "ſ" meet their other forms), and, when accents are
// ignored, first decomposed with its nonspacing marks dropped. The message is
// folded once into one buffer along with the bounds of its word runs (by the
// word class of each code point before case folding); a keyword is then looked for
// only where a word run equals its first word, so the cost per message does
// not grow with the number of keywords. Ill-formed UTF-8 reads as U+FFFD.

struct FoldedUnit {
  char bytes[kUtf8MaxLength];
  uint8_t length;
  uint8_t word;
  uint8_t count;  // code points: 0 (a dropped mark) or 1; kComplex: fold it the long way
};
constexpr uint8_t kComplex = 0xFF;

// Calls `emit(bytes, length, word)` for each code point that `c` folds to.
template <typename Emit>
void fold_code_point(char32_t c, bool accents, Emit emit) {
  char32_t parts[kAccentFoldMax] = {c};
  std::size_t count = 1;
  if (accents) {
    const uint8_t flags = unicode_record(c).flags;
    if ((flags & kUnicodeNonspacingMark) != 0) return;
    if ((flags & kUnicodeAccentFolds) != 0) count = accent_fold(c, parts);
  }
  for (std::size_t k = 0; k < count; ++k) {
    char bytes[kUtf8MaxLength];
    const UnicodeRecord& record = unicode_record(parts[k]);
    const std::size_t length = encode_utf8(parts[k] + static_cast<char32_t>(record.fold_offset), bytes);
    emit(bytes, length, (record.flags & kUnicodeWord) != 0);
  }
}

FoldedUnit folded_unit(char32_t c, bool accents) {
  FoldedUnit unit{};
  fold_code_point(c, accents, [&](const char* bytes, std::size_t length, bool word) {
    if (unit.count == 0) {
      std::memcpy(unit.bytes, bytes, length);
      unit.length = static_cast<uint8_t>(length);
      unit.word = word;
      unit.count = 1;
    } else {
      unit.count = kComplex;
    }
  });
  return unit;
}

// Every code point below U+0800 (ASCII, Latin with accents, Greek, Cyrillic,
// Hebrew, Arabic) folded ahead, both ways: nearly all chat text needs
// neither a table lookup nor encoding per character.
constexpr char32_t kCachedUnits = 0x800;

struct CachedUnits {
  std::array<std::array<FoldedUnit, kCachedUnits>, 2> units;  // by accents ignored
  std::array<char, 128> ascii_folded;
  std::array<uint8_t, 128> ascii_word;
};

const CachedUnits& cached_units() {
  static const CachedUnits cache = [] {
    CachedUnits c{};
    for (int accents = 0; accents < 2; ++accents) {
      for (char32_t cp = 0; cp < kCachedUnits; ++cp) c.units[accents][cp] = folded_unit(cp, accents != 0);
    }
    for (char32_t cp = 0; cp < 128; ++cp) {
      c.ascii_folded[cp] = c.units[0][cp].bytes[0];
      c.ascii_word[cp] = c.units[0][cp].word;
    }
    return c;
  }();
  return cache;
}

// Eight ASCII bytes at a time: their folded form and which are word
// characters. The ranges hold for bytes below 0x80 only, where adding a
// constant under 0x80 never carries into the next byte.
constexpr uint64_t kOnes = 0x0101010101010101;
constexpr uint64_t kHighs = 0x8080808080808080;
constexpr uint64_t at_least(uint64_t x, unsigned char c) { return (x + kOnes * (0x80u - c)) & kHighs; }
constexpr uint64_t in_range(uint64_t x, unsigned char low, unsigned char high) {
  return at_least(x, low) & ~at_least(x, static_cast<unsigned char>(high + 1));
}
// One bit per byte, byte 0 lowest, from the high bit of each byte.
constexpr unsigned high_bits(uint64_t m) { return static_cast<unsigned>(((m >> 7) * 0x0102040810204080) >> 56); }

constexpr uint64_t equal(uint64_t x, unsigned char c) {  // bytes below 0x80
  return ~((x ^ (kOnes * c)) + kOnes * 0x7F) & kHighs;
}

// The longest start of eight bytes made of ASCII and, when `latin`, of
// whole two-byte sequences for U+00C0 to U+00FF (Portuguese accented letters:
// all letters but U+00D7 and U+00F7, the capitals folding 0x20 up in their
// second byte): its folded bytes, its word characters, one bit per byte,
// and its length. The bytes after it are left as they were.
struct Block {
  uint64_t folded;
  unsigned word;
  unsigned length;
  unsigned char wide[16];  // the folded bytes of a sixteen-byte block
};
constexpr Block text_block(uint64_t x, unsigned available, bool latin) {
  const uint64_t high = x & kHighs;
  // Every byte's low seven bits, so that no sum carries; what this makes of
  // the bytes above 0x7F is masked off below.
  const uint64_t low = x & ~kHighs;
  uint64_t lead = 0, trail = 0;
  if (latin && high != 0) {
    // C3 followed by a continuation byte (10xxxxxx).
    const uint64_t continuation = high & ~(x << 1);
    lead = equal(low, 0x43) & high & continuation >> 8;
    trail = lead << 8;
  }
  const uint64_t good = ((~high & kHighs) | lead | trail) & (available >= 8 ? kHighs : kHighs >> (64 - 8 * available));
  const unsigned length = good == kHighs ? 8 : static_cast<unsigned>(std::countr_zero(~good & kHighs)) / 8;
  // ASCII letters of either case (0x20 set), the capitals among them (0x20
  // clear), digits and "_". The bytes past `length` come out as anything.
  const uint64_t letters = in_range(low | kOnes * 0x20, 'a', 'z') & ~high;
  const uint64_t capitals = letters & ~(low << 2);
  const uint64_t word = letters | in_range(low, '0', '9') | (equal(low, '_') & ~high);
  // A second byte's low bits: 0x00-0x1E capitals, 0x17 and 0x37 the signs.
  const uint64_t signs = trail & (equal(low, 0x17) | equal(low, 0x37));
  const uint64_t latin_capitals = trail & ~at_least(low, 0x1F) & ~signs;
  const uint64_t latin_letters = trail & ~signs;
  return {x | (capitals | latin_capitals) >> 2, high_bits(word | latin_letters | latin_letters >> 8), length, {}};
}
static_assert(text_block(0x5F7A615A41393020, 8, false).word == 0xFE);  // " 09AZaz_"
static_assert(text_block(0x5F7A615A41393020, 8, false).folded == 0x5F7A617A61393020);
static_assert(text_block(0x7B60405B3A2F2D2B, 8, false).word == 0);  // "+-/:[@`{": the neighbours of each range
static_assert(text_block(0x58206FA3C3A7C361, 8, true).folded == 0x78206FA3C3A7C361);  // "ação X"
static_assert(text_block(0x58206FA3C3A7C361, 8, true).word == 0xBF);
static_assert(text_block(0x2E97C383C387C341, 8, true).folded == 0x2E97C3A3C3A7C361);  // "AÇÃ×."
static_assert(text_block(0x2E97C383C387C341, 8, true).word == 0x1F);
static_assert(text_block(0xC367666564636261, 8, true).length == 7);  // a lead at the end waits
static_assert(text_block(0x5F, 1, true).word == 1);  // the bytes past the text are none of its own
static_assert(text_block(0x58206FA3C3A7C361, 8, false).length == 1);  // accents: ASCII only

#if defined(__SSE2__)
// text_block over sixteen bytes, with one SSE2 comparison for each class
// (every x86-64 has it); the same rule, tested alike.
inline Block text_block16(const unsigned char* at, bool latin) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  auto bytes = [](char c) { return _mm_set1_epi8(c); };
  auto bits = [](__m128i v) { return static_cast<unsigned>(_mm_movemask_epi8(v)); };
  const unsigned high = bits(x);
  __m128i trail = _mm_setzero_si128();
  if (latin && high != 0) {
    const __m128i continuation = _mm_cmpeq_epi8(_mm_and_si128(x, bytes(static_cast<char>(0xC0))), bytes(static_cast<char>(0x80)));
    trail = _mm_and_si128(_mm_slli_si128(_mm_cmpeq_epi8(x, bytes(static_cast<char>(0xC3))), 1), continuation);
  }
  // ASCII, and C3 with its trail byte in the register.
  const unsigned trails = bits(trail);
  const unsigned stop = ~(~high | trails | trails >> 1) & 0xFFFF;
  const unsigned length = stop == 0 ? 16 : static_cast<unsigned>(std::countr_zero(stop));
  // Signed comparisons: the bytes above 0x7F are negative and fall outside.
  const __m128i lower = _mm_or_si128(x, bytes(0x20));
  const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(lower, bytes('a' - 1)), _mm_cmpgt_epi8(bytes('z' + 1), lower));
  const __m128i capitals = _mm_andnot_si128(_mm_cmpeq_epi8(_mm_and_si128(x, bytes(0x20)), bytes(0x20)), letters);
  const __m128i digits = _mm_and_si128(_mm_cmpgt_epi8(x, bytes('0' - 1)), _mm_cmpgt_epi8(bytes('9' + 1), x));
  const __m128i word = _mm_or_si128(_mm_or_si128(letters, digits), _mm_cmpeq_epi8(x, bytes('_')));
  const __m128i signs = _mm_and_si128(trail, _mm_or_si128(_mm_cmpeq_epi8(x, bytes(static_cast<char>(0x97))),
                                                          _mm_cmpeq_epi8(x, bytes(static_cast<char>(0xB7)))));
  const __m128i latin_capitals = _mm_andnot_si128(signs, _mm_and_si128(trail, _mm_cmpgt_epi8(bytes(static_cast<char>(0x9F)), x)));
  const __m128i folded = _mm_or_si128(x, _mm_and_si128(_mm_or_si128(capitals, latin_capitals), bytes(0x20)));
  const unsigned latin_letters = trails & ~bits(signs);
  Block block{};
  block.word = bits(word) | latin_letters | latin_letters >> 1;
  block.length = length;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&block.wide), folded);
  return block;
}
#endif

// A text prepared for matching: its folded UTF-8 and the bounds of its word
// runs, [bounds[2k], bounds[2k+1]) for the k-th run. Buffers only grow, so a
// reused instance allocates nothing.
struct FoldedText {
  static constexpr std::size_t kSlack = 32;
  std::vector<char> bytes;
  std::vector<uint32_t> bounds;
  std::size_t size = 0;
  std::size_t bound_count = 0;
  bool replaced = false;  // ill-formed UTF-8 was read as U+FFFD

  void assign(std::string_view text, bool accents) {
    const CachedUnits& cache = cached_units();
    const FoldedUnit* units = cache.units[accents ? 1 : 0].data();
    // A code point folds to at most three times its bytes (U+FFFD for a lone
    // bad byte, three jamo for a Hangul syllable); bounds come at most one
    // per folded code point, far fewer than two per byte.
    const std::size_t capacity = text.size() * 3 + kSlack;
    if (bytes.size() < capacity) bytes.resize(capacity);
    if (bounds.size() < text.size() * 2 + kSlack) bounds.resize(text.size() * 2 + kSlack);
    char* out = bytes.data();
    uint32_t* bound = bounds.data();
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t length = text.size();
    std::size_t i = 0, n = 0, b = 0;
    unsigned previous = 0;  // whether the previous code point is a word character
    replaced = false;
    auto add = [&](const char* unit, std::size_t unit_length, unsigned word) {
      bound[b] = static_cast<uint32_t>(n);
      b += word ^ previous;
      previous = word;
      std::memcpy(out + n, unit, kUtf8MaxLength);
      n += unit_length;
    };
    while (i < length) {
      // The ASCII bytes and Latin letters that come next, up to eight bytes
      // at a time.
      const std::size_t left = length - i;
      Block block;
      unsigned full = 8;
#if defined(__SSE2__)
      if (left >= 16) {
        block = text_block16(in + i, !accents);
        std::memcpy(out + n, block.wide, 16);
        full = 16;
      } else
#endif
      {
        uint64_t x = 0;
        if (left >= 8) {
          std::memcpy(&x, in + i, 8);
        } else {
          for (std::size_t k = 0; k < left; ++k) x |= uint64_t{in[i + k]} << (8 * k);
        }
        block = text_block(x, left >= 8 ? 8u : static_cast<unsigned>(left), !accents);
        std::memcpy(out + n, &block.folded, 8);
      }
      const unsigned ascii = block.length;
      if (ascii > 0) {
        // A bound wherever the word class changes: written at every byte,
        // kept where it does.
        for (unsigned changes = (block.word ^ (block.word << 1 | previous)) & ((1u << ascii) - 1); changes != 0;
             changes &= changes - 1) {
          bound[b++] = static_cast<uint32_t>(n + static_cast<unsigned>(std::countr_zero(changes)));
        }
        previous = block.word >> (ascii - 1) & 1;
        i += ascii;
        n += ascii;
        if (ascii == full) continue;
        if (i == length) break;
      }
      const unsigned char lead = in[i];
      if (lead >= 0xC2 && lead < 0xE0 && i + 1 < length && (in[i + 1] & 0xC0) == 0x80) {
        const char32_t c = (lead & 0x1Fu) << 6 | (in[i + 1] & 0x3Fu);
        i += 2;
        if (units[c].count == 1) {
          add(units[c].bytes, units[c].length, units[c].word);
        } else if (units[c].count == kComplex) {
          fold_code_point(c, accents, [&](const char* unit, std::size_t unit_length, bool word) {
            add(unit, unit_length, word ? 1u : 0u);
          });
        }
        continue;
      }
      const std::size_t start = i;
      const char32_t c = next_code_point(text, i);
      const UnicodeRecord& record = unicode_record(c);
      if (c == kReplacementCharacter) {
        replaced = true;
      } else if (record.fold_offset == 0 &&
                 (!accents || (record.flags & (kUnicodeNonspacingMark | kUnicodeAccentFolds)) == 0)) {
        // Its own bytes (most of what lies beyond U+0800: emoji, CJK).
        const unsigned word = (record.flags & kUnicodeWord) != 0 ? 1u : 0u;
        bound[b] = static_cast<uint32_t>(n);
        b += word ^ previous;
        previous = word;
        std::memcpy(out + n, text.data() + start, i - start);
        n += i - start;
        continue;
      }
      fold_code_point(c, accents, [&](const char* unit, std::size_t unit_length, bool word) {
        add(unit, unit_length, word ? 1u : 0u);
      });
    }
    bound[b] = static_cast<uint32_t>(n);
    b += previous;
    size = n;
    bound_count = b;
  }

  // Whether the code point at `offset` is a word character: it is exactly
  // when an odd number of bounds lie at or before it.
  bool word_at(std::size_t offset) const {
    if (offset >= size) return false;
    const auto* end = bounds.data() + bound_count;
    return (std::upper_bound(bounds.data(), end, static_cast<uint32_t>(offset)) - bounds.data()) % 2 == 1;
  }
  std::string_view view() const { return {bytes.data(), size}; }
};

// A folded keyword and how it is looked for.
struct Folded {
  std::string bytes;
  std::size_t first_word = 0;   // length of its leading word run; 0 when it begins with another character
  bool mixed = false;           // holds a code point whose folding class mixes word and other characters
};

Folded fold_keyword(std::string_view keyword, bool accents) {
  Folded folded;
  bool in_first_word = true;
  for (std::size_t i = 0; i < keyword.size();) {
    const char32_t c = next_code_point(keyword, i);
    fold_code_point(c, accents, [&](const char* bytes, std::size_t length, bool word) {
      if (!word) in_first_word = false;
      folded.bytes.append(bytes, length);
      if (in_first_word) folded.first_word = folded.bytes.size();
    });
    // The class of a code point and of its parts after decomposition.
    char32_t parts[kAccentFoldMax] = {c};
    std::size_t count = accents && (unicode_record(c).flags & kUnicodeAccentFolds) != 0 ? accent_fold(c, parts) : 1;
    for (std::size_t k = 0; k < count; ++k) folded.mixed |= (unicode_record(parts[k]).flags & kUnicodeFoldMixed) != 0;
  }
  return folded;
}

// Whether `keyword` (folded) occurs at `offset` of `text`, where a
// whole-word occurrence may begin: the bytes, then a neighbour after it that
// is no word character.
bool occurs_at(const FoldedText& text, std::size_t offset, std::string_view keyword) {
  const std::size_t end = offset + keyword.size();
  return end <= text.size && std::memcmp(text.bytes.data() + offset, keyword.data(), keyword.size()) == 0 &&
         !text.word_at(end);
}

// Calls `take(offset)` for every offset of `text` where a whole-word
// occurrence may begin (the start, or after a code point that is no word
// character) and a code point begins, left to right, until it returns false.
template <typename Take>
void for_each_start(const FoldedText& text, Take take) {
  std::size_t next_bound = 0;
  bool word = false;
  bool after_other = true;
  for (std::size_t offset = 0; offset < text.size;) {
    while (next_bound < text.bound_count && text.bounds[next_bound] <= offset) {
      word = !word;
      ++next_bound;
    }
    if (after_other && !take(offset)) return;
    after_other = !word;
    offset += utf8_length(static_cast<unsigned char>(text.bytes[offset]));
  }
}

// The byte range of `text` whose folded form is [begin, end) of its folded
// text: from the code point whose folding holds `begin` to the one whose
// folding holds the last byte, and on over the marks after it that fold to
// nothing (accents ignored), which belong to its letter.
// `folded_length(c, bytes)` is the length of code point c, read as `bytes`.
template <typename Length>
std::pair<std::size_t, std::size_t> original_span(std::string_view text, std::size_t begin, std::size_t end,
                                                  Length folded_length) {
  std::size_t first = text.size(), last = text.size();
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t c = next_code_point(text, i);
    const std::size_t length = folded_length(c, text.substr(start, i - start));
    if (first == text.size() && n + length > begin) first = start;
    n += length;
    if (n >= end) {
      last = i;
      // Marks that fold to nothing belong to the character before them.
      for (std::size_t j = i; j < text.size();) {
        const std::size_t mark = j;
        const char32_t m = next_code_point(text, j);
        if (folded_length(m, text.substr(mark, j - mark)) != 0) break;
        last = j;
      }
      break;
    }
  }
  if (first > last) first = last;
  return {first, last};
}

std::size_t folded_length(char32_t c, bool accents) {
  if (c < kCachedUnits && c != kReplacementCharacter) {
    const FoldedUnit& unit = cached_units().units[accents ? 1 : 0][c];
    if (unit.count != kComplex) return unit.count == 0 ? 0 : unit.length;
  }
  std::size_t length = 0;
  fold_code_point(c, accents, [&](const char*, std::size_t part, bool) { length += part; });
  return length;
}

std::pair<std::size_t, std::size_t> folded_to_original(std::string_view text, std::size_t begin, std::size_t end,
                                                       bool accents) {
  return original_span(text, begin, end, [&](char32_t c, std::string_view) { return folded_length(c, accents); });
}

}  // namespace

namespace {

std::string quoted(std::string_view keyword) { return "\u201c" + std::string(keyword) + "\u201d"; }

std::string_view pattern_body(std::string_view keyword) { return keyword.substr(1, keyword.size() - 2); }

RE2::Options pattern_options() {
  RE2::Options options;
  options.set_case_sensitive(false);
  options.set_log_errors(false);
  return options;
}

// `body` without accents, for matching against a text folded without them.
std::string accent_folded(std::string_view body) {
  std::string out;
  char bytes[kUtf8MaxLength];
  for (std::size_t i = 0; i < body.size();) {
    const char32_t c = next_code_point(body, i);
    const uint8_t flags = unicode_record(c).flags;
    if ((flags & kUnicodeNonspacingMark) != 0) continue;
    char32_t parts[kAccentFoldMax] = {c};
    const std::size_t count = (flags & kUnicodeAccentFolds) != 0 ? accent_fold(c, parts) : 1;
    for (std::size_t k = 0; k < count; ++k) out.append(bytes, encode_utf8(parts[k], bytes));
  }
  return out;
}

// The compiled pattern of `keyword`, or null with `notice` set.
std::unique_ptr<RE2> compile_pattern(std::string_view keyword, bool accents, std::string* notice) {
  const std::string_view body = pattern_body(keyword);
  if (code_point_length(body) > kMaxPatternLength) {
    *notice = "O padrão " + quoted(keyword) + " passa de " + std::to_string(kMaxPatternLength) + " caracteres.";
    return nullptr;
  }
  auto re = std::make_unique<RE2>(accents ? accent_folded(body) : std::string(body), pattern_options());
  if (!re->ok()) {
    *notice = "O padrão " + quoted(keyword) + " não é uma expressão regular válida.";
    return nullptr;
  }
  // One that matches an empty text would alert on every message.
  if (RE2::PartialMatch("", *re)) {
    *notice = "O padrão " + quoted(keyword) + " aceita um texto vazio e alertaria em toda mensagem.";
    return nullptr;
  }
  return re;
}

// A distinct folded literal: keywords and exclusion words that fold alike
// share one.
struct Literal {
  Folded folded;
  bool global_exclusion = false;
  std::vector<uint32_t> keywords;  // indices of the keywords spelled so, increasing
};

struct Rule {
  std::string keyword;
  std::unique_ptr<RE2> pattern;
  int literal = -1;                     // index into literals, for a literal keyword
  std::vector<uint32_t> exclusions;     // literals
  std::vector<std::int64_t> chat_ids;   // sorted; empty: every chat
};

// A first word's hash: its first eight bytes and its length.
// The high bits pick the filter's bit, the low ones (mixed with the high
// ones, which depend on every byte) the table's slot; never 0, the empty slot.
uint64_t mix(uint64_t v, std::size_t length) {
  const uint64_t h = (v ^ (length * 0x9E3779B97F4A7C15)) * 0xFF51AFD7ED558CCD;
  return (h ^ h >> 32) | 1;
}

uint64_t word_hash(const char* bytes, std::size_t length) {
  uint64_t v = 0;
  std::memcpy(&v, bytes, std::min<std::size_t>(length, 8));
  return mix(v, length);
}

uint64_t load_hash(const char* bytes, std::size_t length) {
  uint64_t v;
  std::memcpy(&v, bytes, 8);  // inside the buffer's slack
  if (length < 8) v &= (uint64_t{1} << (8 * length)) - 1;
  return mix(v, length);
}

// What one message found: the literals that occur, each at its first
// occurrence.
struct Hit {
  uint32_t literal;
  uint32_t begin;
  uint32_t end;
};

struct Scratch {
  FoldedText text;
  std::vector<uint32_t> seen;  // per literal: the call that found it
  uint32_t call = 0;
  std::vector<Hit> hits;
  std::vector<std::pair<uint32_t, uint32_t>> candidates;  // keyword index, hit
  std::vector<int> set_matches;
  std::string valid;
};

Scratch& scratch() { return platform::per_thread<Scratch>(); }

}  // namespace

struct KeywordMatcher::Compiled {
  bool accents = false;
  std::vector<Rule> rules;
  std::vector<Literal> literals;

  // Literals that begin with a word run, found by it: a filter of one bit per
  // hash, then an open table from hash to the literals with that first word.
  static constexpr unsigned kFilterBits = 16;
  std::vector<uint64_t> filter = std::vector<uint64_t>((std::size_t{1} << kFilterBits) / 64);
  struct Slot {
    uint64_t hash = 0;
    uint32_t first = 0;  // into by_first_word
    uint32_t count = 0;
  };
  std::vector<Slot> table;
  std::vector<uint32_t> by_first_word;
  // Literals that begin with another character, by first byte; and the few
  // that hold a code point whose folding class mixes word and other
  // characters, tried at every start.
  std::array<std::vector<uint32_t>, 256> by_first_byte;
  bool any_by_first_byte = false;
  std::vector<uint32_t> everywhere;

  // Patterns, in configured order, and one set of them all that tells in one
  // pass which ones can match at all.
  std::vector<uint32_t> pattern_rules;
  std::unique_ptr<RE2::Set> pattern_set;

  uint32_t literal(std::string_view word) {
    Folded folded = fold_keyword(word, accents);
    for (uint32_t k = 0; k < literals.size(); ++k) {
      if (literals[k].folded.bytes == folded.bytes) return k;
    }
    literals.push_back({std::move(folded), false, {}});
    return static_cast<uint32_t>(literals.size() - 1);
  }

  void index_literals() {
    std::vector<std::pair<uint64_t, uint32_t>> hashed;
    for (uint32_t k = 0; k < literals.size(); ++k) {
      const Folded& folded = literals[k].folded;
      if (folded.bytes.empty()) continue;  // never occurs
      if (folded.mixed) {
        everywhere.push_back(k);
      } else if (folded.first_word == 0) {
        by_first_byte[static_cast<unsigned char>(folded.bytes[0])].push_back(k);
        any_by_first_byte = true;
      } else {
        hashed.emplace_back(word_hash(folded.bytes.data(), folded.first_word), k);
      }
    }
    std::sort(hashed.begin(), hashed.end());
    std::size_t slots = 16;
    while (slots < hashed.size() * 2) slots *= 2;
    table.assign(slots, Slot{});
    for (std::size_t h = 0; h < hashed.size();) {
      const uint64_t hash = hashed[h].first;
      const std::size_t bit = hash >> (64 - kFilterBits);
      filter[bit / 64] |= uint64_t{1} << (bit % 64);
      std::size_t slot = hash & (slots - 1);
      while (table[slot].hash != 0) slot = (slot + 1) & (slots - 1);
      table[slot] = {hash, static_cast<uint32_t>(by_first_word.size()), 0};
      for (; h < hashed.size() && hashed[h].first == hash; ++h) {
        by_first_word.push_back(hashed[h].second);
        ++table[slot].count;
      }
    }
  }

  const Slot* lookup(uint64_t hash) const {
    const std::size_t bit = hash >> (64 - kFilterBits);
    if ((filter[bit / 64] >> (bit % 64) & 1) == 0) return nullptr;
    const std::size_t mask = table.size() - 1;
    for (std::size_t slot = hash & mask; table[slot].hash != 0; slot = (slot + 1) & mask) {
      if (table[slot].hash == hash) return &table[slot];
    }
    return nullptr;
  }

  // Records the literals of `text`; false as soon as a global exclusion occurs.
  bool scan(const FoldedText& text, Scratch& s) const {
    s.hits.clear();
    if (++s.call == 0) {
      std::fill(s.seen.begin(), s.seen.end(), 0);
      s.call = 1;
    }
    if (s.seen.size() < literals.size()) s.seen.resize(literals.size(), 0);
    auto found = [&](uint32_t k, std::size_t begin) {
      if (s.seen[k] == s.call) return true;
      s.seen[k] = s.call;
      if (literals[k].global_exclusion) return false;
      s.hits.push_back({k, static_cast<uint32_t>(begin), static_cast<uint32_t>(begin + literals[k].folded.bytes.size())});
      return true;
    };
    const char* bytes = text.bytes.data();
    for (std::size_t w = 0; w + 1 < text.bound_count; w += 2) {
      const std::size_t begin = text.bounds[w], length = text.bounds[w + 1] - begin;
      const Slot* slot = lookup(load_hash(bytes + begin, length));
      if (slot == nullptr) continue;
      for (uint32_t e = slot->first; e < slot->first + slot->count; ++e) {
        const uint32_t k = by_first_word[e];
        const Folded& folded = literals[k].folded;
        if (folded.first_word != length || std::memcmp(bytes + begin, folded.bytes.data(), length) != 0) continue;
        // A keyword of one word ends with the run; a longer one goes on.
        if (folded.bytes.size() != length && !occurs_at(text, begin, folded.bytes)) continue;
        if (!found(k, begin)) return false;
      }
    }
    bool excluded = false;
    if (any_by_first_byte) {
      for_each_start(text, [&](std::size_t offset) {
        for (uint32_t k : by_first_byte[static_cast<unsigned char>(bytes[offset])]) {
          if (occurs_at(text, offset, literals[k].folded.bytes) && !found(k, offset)) {
            excluded = true;
            return false;
          }
        }
        return true;
      });
    }
    for (uint32_t k : everywhere) {
      if (excluded) break;
      for_each_start(text, [&](std::size_t offset) {
        if (!occurs_at(text, offset, literals[k].folded.bytes)) return true;
        excluded = !found(k, offset);
        return false;
      });
    }
    return !excluded;
  }
};

KeywordMatcher::KeywordMatcher(std::unique_ptr<Compiled> compiled) : compiled_(std::move(compiled)) {}
KeywordMatcher::~KeywordMatcher() = default;

namespace {

std::unique_ptr<KeywordMatcher::Compiled> compile(const MatchRules& rules, bool patterns) {
  auto compiled = std::make_unique<KeywordMatcher::Compiled>();
  compiled->accents = rules.ignore_accents;
  for (const std::string& word : rules.exclusions) {
    compiled->literals[compiled->literal(word)].global_exclusion = true;
  }
  RE2::Set set(pattern_options(), RE2::UNANCHORED);
  for (const KeywordRule& keyword : rules.keywords) {
    const auto index = static_cast<uint32_t>(compiled->rules.size());
    Rule rule{keyword.keyword, nullptr, -1, {}, keyword.chat_ids};
    std::sort(rule.chat_ids.begin(), rule.chat_ids.end());
    if (patterns && is_pattern(keyword.keyword)) {
      std::string notice;
      rule.pattern = compile_pattern(keyword.keyword, rules.ignore_accents, &notice);
      if (!rule.pattern) throw std::invalid_argument(notice);
      if (set.Add(rule.pattern->pattern(), nullptr) < 0) {
        throw std::invalid_argument("O padrão " + quoted(keyword.keyword) + " não é uma expressão regular válida.");
      }
      compiled->pattern_rules.push_back(index);
    } else {
      rule.literal = static_cast<int>(compiled->literal(keyword.keyword));
      compiled->literals[static_cast<std::size_t>(rule.literal)].keywords.push_back(index);
    }
    for (const std::string& word : keyword.exclusions) rule.exclusions.push_back(compiled->literal(word));
    compiled->rules.push_back(std::move(rule));
  }
  // Without the set (out of its memory) every pattern is simply tried.
  if (!compiled->pattern_rules.empty() && set.Compile()) {
    compiled->pattern_set = std::make_unique<RE2::Set>(std::move(set));
  }
  compiled->index_literals();
  return compiled;
}

}  // namespace

std::shared_ptr<const KeywordMatcher> KeywordMatcher::build(const MatchRules& rules) {
  return std::shared_ptr<const KeywordMatcher>(new KeywordMatcher(compile(rules, true)));
}

std::shared_ptr<const KeywordMatcher> KeywordMatcher::build_literals(const MatchRules& rules) {
  return std::shared_ptr<const KeywordMatcher>(new KeywordMatcher(compile(rules, false)));
}

std::optional<KeywordMatch> KeywordMatcher::find(std::string_view text, std::int64_t chat_id) const {
  const Compiled& c = *compiled_;
  if (c.rules.empty()) return std::nullopt;
  Scratch& s = scratch();
  s.text.assign(text, c.accents);
  if (!c.scan(s.text, s)) return std::nullopt;

  // The keywords found, with the patterns, in configured order.
  s.candidates.clear();
  for (uint32_t h = 0; h < s.hits.size(); ++h) {
    for (uint32_t k : c.literals[s.hits[h].literal].keywords) s.candidates.emplace_back(k, h);
  }
  if (s.candidates.empty() && c.pattern_rules.empty()) return std::nullopt;
  std::sort(s.candidates.begin(), s.candidates.end());

  auto applies = [&](const Rule& rule) {
    if (!rule.chat_ids.empty() && !std::binary_search(rule.chat_ids.begin(), rule.chat_ids.end(), chat_id)) return false;
    return std::none_of(rule.exclusions.begin(), rule.exclusions.end(), [&](uint32_t k) { return s.seen[k] == s.call; });
  };

  // The text the patterns read: the folded one when accents are ignored,
  // else the message itself, made valid UTF-8 when it is not.
  std::string_view pattern_text;
  bool set_checked = false;
  bool set_failed = false;
  auto pattern_match = [&](const Rule& rule) -> std::optional<std::pair<std::size_t, std::size_t>> {
    if (pattern_text.data() == nullptr) {
      if (c.accents) {
        pattern_text = s.text.view();
      } else if (s.text.replaced) {
        s.valid = valid_utf8(text);
        pattern_text = s.valid;
      } else {
        pattern_text = text.empty() ? std::string_view("", 0) : text;
      }
    }
    if (c.pattern_set && !set_checked) {
      set_checked = true;
      s.set_matches.clear();
      RE2::Set::ErrorInfo error{};
      if (!c.pattern_set->Match(pattern_text, &s.set_matches, &error)) set_failed = error.kind != RE2::Set::kNoError;
      std::sort(s.set_matches.begin(), s.set_matches.end());
    }
    if (c.pattern_set && !set_failed) {
      const auto position = std::lower_bound(c.pattern_rules.begin(), c.pattern_rules.end(),
                                             static_cast<uint32_t>(&rule - c.rules.data()));
      const int set_index = static_cast<int>(position - c.pattern_rules.begin());
      if (!std::binary_search(s.set_matches.begin(), s.set_matches.end(), set_index)) return std::nullopt;
    }
    re2::StringPiece input(pattern_text.data(), pattern_text.size()), match;
    if (!rule.pattern->Match(input, 0, input.size(), RE2::UNANCHORED, &match, 1) || match.empty()) return std::nullopt;
    const std::size_t begin = static_cast<std::size_t>(match.data() - pattern_text.data());
    const std::size_t end = begin + match.size();
    if (c.accents) return folded_to_original(text, begin, end, true);
    if (!s.text.replaced) return std::pair{begin, end};
    return original_span(text, begin, end, [](char32_t cp, std::string_view bytes) {
      return cp == kReplacementCharacter ? std::size_t{3} : bytes.size();
    });
  };

  auto next_pattern = c.pattern_rules.begin();
  auto next_literal = s.candidates.begin();
  while (next_pattern != c.pattern_rules.end() || next_literal != s.candidates.end()) {
    const bool literal_first = next_pattern == c.pattern_rules.end() ||
                               (next_literal != s.candidates.end() && next_literal->first < *next_pattern);
    if (literal_first) {
      const auto [index, h] = *next_literal++;
      const Rule& rule = c.rules[index];
      if (!applies(rule)) continue;
      const auto [begin, end] = folded_to_original(text, s.hits[h].begin, s.hits[h].end, c.accents);
      return KeywordMatch{rule.keyword, std::string(text.substr(begin, end - begin))};
    }
    const Rule& rule = c.rules[*next_pattern++];
    if (!rule.chat_ids.empty() && !std::binary_search(rule.chat_ids.begin(), rule.chat_ids.end(), chat_id)) continue;
    const auto span = pattern_match(rule);
    if (!span || !applies(rule)) continue;
    return KeywordMatch{rule.keyword, std::string(text.substr(span->first, span->second - span->first))};
  }
  return std::nullopt;
}

namespace {

// The keyword setting is read with the same UTF-8 and white space as the
// matching itself.
// White space of ASCII, flat: the keyword setting is mostly ASCII.
const std::array<uint8_t, 128>& ascii_white_space() {
  static const std::array<uint8_t, 128> table = [] {
    std::array<uint8_t, 128> t{};
    for (char32_t c = 0; c < 128; ++c) t[c] = is_white_space(c);
    return t;
  }();
  return table;
}

bool is_blank(char32_t c, const std::array<uint8_t, 128>& ascii) {
  return c < 128 ? ascii[c] != 0 : is_white_space(c);
}

bool is_separator(char c, KeywordSplit split) {
  return c == ';' || c == ',' || (c == '\n' && split == KeywordSplit::kMonitor);
}

// `piece` without the blanks around it: Unicode white space by code points
// for the monitor, so that a multi-byte blank (no-break space) goes too;
// ASCII blanks only for the page.
std::string_view trimmed(std::string_view piece, KeywordSplit split, const std::array<uint8_t, 128>& cache) {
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
  const std::array<uint8_t, 128>& cache = ascii_white_space();
  std::size_t i = 0;
  while (i < value.size()) {
    std::size_t end = i;
    while (end < value.size() && !is_separator(value[end], split)) ++end;
    const std::string_view keyword = trimmed(value.substr(i, end - i), split, cache);
    if (!keyword.empty()) take(keyword);
    i = end + 1;
  }
}

}  // namespace

std::vector<std::string> parse_keywords(std::string_view value, KeywordSplit split) {
  std::vector<std::string> keywords;
  for_each_keyword(value, split, [&](std::string_view keyword) { keywords.emplace_back(keyword); });
  return keywords;
}

bool is_pattern(std::string_view keyword) {
  return keyword.size() >= 3 && keyword.front() == '/' && keyword.back() == '/';
}

std::optional<std::string> keyword_refusal(std::string_view keyword) {
  if (!is_pattern(keyword)) return std::nullopt;
  // Either way the accents switch may stand: a pattern accepted now must
  // still build when it is turned.
  std::string notice;
  if (compile_pattern(keyword, false, &notice) && compile_pattern(keyword, true, &notice)) return std::nullopt;
  return notice;
}

bool contains_keyword(std::string_view text, std::string_view keyword) { return !keyword_spans(text, keyword).empty(); }

std::vector<std::pair<std::size_t, std::size_t>> keyword_spans(std::string_view text, std::string_view keyword) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  const Folded folded = fold_keyword(keyword, false);
  if (folded.bytes.empty()) return spans;
  FoldedText& folded_text = scratch().text;
  folded_text.assign(text, false);
  std::vector<std::size_t> bounds;
  std::size_t resume = 0;
  for_each_start(folded_text, [&](std::size_t offset) {
    if (offset >= resume && occurs_at(folded_text, offset, folded.bytes)) {
      resume = offset + folded.bytes.size();
      bounds.push_back(offset);
      bounds.push_back(resume);
    }
    return true;
  });
  // Folding may change a code point's length (U+212A KELVIN SIGN becomes
  // "k") but never the number of code points, so walking both texts one
  // code point at a time turns folded offsets into the text's own.
  std::size_t i = 0, n = 0, k = 0;
  while (k < bounds.size()) {
    while (k < bounds.size() && bounds[k] == n) bounds[k++] = i;
    if (i >= text.size()) break;
    n += folded_length(next_code_point(text, i), false);
  }
  for (std::size_t b = 0; b + 1 < bounds.size(); b += 2) spans.emplace_back(bounds[b], bounds[b + 1]);
  return spans;
}

std::optional<std::string> find_keyword(std::string_view text, std::string_view configured) {
  // The setting rarely changes between messages: its matcher is kept.
  struct Cached {
    std::string configured;
    std::shared_ptr<const KeywordMatcher> matcher;
  };
  Cached& cached = platform::per_thread<Cached>();
  if (!cached.matcher || cached.configured != configured) {
    MatchRules rules;
    for (std::string& keyword : parse_keywords(configured)) rules.keywords.push_back({std::move(keyword), {}, {}});
    cached.matcher = KeywordMatcher::build_literals(rules);
    cached.configured = std::string(configured);
  }
  auto found = cached.matcher->find(text, 0);
  if (!found) return std::nullopt;
  return std::move(found->keyword);
}

}  // namespace zf::alerts
