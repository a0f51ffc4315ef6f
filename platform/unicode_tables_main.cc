// Build-time tool: writes the Unicode property tables of the text rules
// (platform/unicode_tables.h) as a C++ source file, from the Unicode
// Character Database files in <directory> (Debian's unicode-data):
//
//   zelor-unicode-tables <directory> <output.cc>
//
// Every code point gets one record (simple case folding, simple upper case,
// the word and white-space classes, whether a full upper-case mapping
// replaces the simple one, whether it is a nonspacing mark or loses its
// accents, whether its folding class mixes word and other characters);
// equal records are stored once, and so are equal
// blocks of 2^kUnicodeBlockShift records, which keeps the two-stage table
// small (most blocks are all unassigned, all ideographs or all one script).
// Any line the tool cannot read fails the build instead of leaving a gap.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "platform/unicode_tables.h"

namespace {

using zf::platform::kUnicodeBlockShift;

constexpr char32_t kCodePoints = 0x110000;

struct Record {
  std::int32_t fold_offset = 0;
  std::int32_t upper_offset = 0;
  std::uint8_t flags = 0;
  auto key() const { return std::tuple(fold_offset, upper_offset, flags); }
  bool operator<(const Record& other) const { return key() < other.key(); }
};

struct FullUpper {
  std::vector<char32_t> upper;
};

constexpr char32_t kHangulFirst = 0xAC00;
constexpr char32_t kHangulCount = 11172;

std::string trim(std::string text) {
  const char* blanks = " \t\r";
  const auto front = text.find_first_not_of(blanks);
  if (front == std::string::npos) return {};
  return text.substr(front, text.find_last_not_of(blanks) + 1 - front);
}

// The fields of a data line, its comment dropped; empty for a comment line.
std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  const std::string data = line.substr(0, line.find('#'));
  if (trim(data).empty()) return out;
  for (std::size_t begin = 0;;) {
    const std::size_t end = data.find(';', begin);
    out.push_back(trim(data.substr(begin, end - begin)));
    if (end == std::string::npos) return out;
    begin = end + 1;
  }
}

char32_t code_point(const std::string& hex) {
  std::size_t used = 0;
  const unsigned long value = std::stoul(hex, &used, 16);
  if (used != hex.size() || value >= kCodePoints) throw std::runtime_error("not a code point: '" + hex + "'");
  return static_cast<char32_t>(value);
}

std::vector<char32_t> code_points(const std::string& list) {
  std::vector<char32_t> out;
  std::istringstream in(list);
  for (std::string hex; in >> hex;) out.push_back(code_point(hex));
  return out;
}

// Calls `take` with the fields of every data line of `name`; a line whose
// reading throws names the file and line.
template <typename Take>
void read_lines(const std::filesystem::path& directory, const char* name, std::size_t min_fields, Take take) {
  const std::filesystem::path path = directory / name;
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path.string() + " (Debian package unicode-data)");
  std::size_t number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    try {
      const std::vector<std::string> f = fields(line);
      if (f.empty()) continue;
      if (f.size() < min_fields) throw std::runtime_error("too few fields");
      take(f);
    } catch (const std::exception& error) {
      throw std::runtime_error(path.string() + ":" + std::to_string(number) + ": " + error.what());
    }
  }
}

// "0009..000D" or "0020".
std::pair<char32_t, char32_t> code_point_range(const std::string& text) {
  const auto dots = text.find("..");
  if (dots == std::string::npos) return {code_point(text), code_point(text)};
  return {code_point(text.substr(0, dots)), code_point(text.substr(dots + 2))};
}

struct Tables {
  std::vector<Record> records = std::vector<Record>(kCodePoints);
  std::map<char32_t, FullUpper> full_upper;
  // Canonical decomposition with the nonspacing marks dropped, where it
  // changes the code point (Hangul syllables are decomposed by arithmetic).
  std::map<char32_t, std::vector<char32_t>> accent_folds;
};

// The full canonical decomposition of `c`, appended to `out`.
void decompose(char32_t c, const std::map<char32_t, std::vector<char32_t>>& canonical, std::vector<char32_t>& out) {
  const auto found = canonical.find(c);
  if (found == canonical.end()) {
    out.push_back(c);
    return;
  }
  for (char32_t part : found->second) decompose(part, canonical, out);
}

Tables read_database(const std::filesystem::path& directory) {
  Tables tables;
  std::vector<Record>& records = tables.records;

  // General category (letters and numbers are word characters, and so is
  // "_" below) and simple upper case. A range comes as its First and Last
  // lines; code points on no line are unassigned (Cn).
  char32_t range_first = 0;
  bool in_range = false;
  std::map<char32_t, std::vector<char32_t>> canonical;
  read_lines(directory, "UnicodeData.txt", 15, [&](const std::vector<std::string>& f) {
    const char32_t c = code_point(f[0]);
    const bool word = f[2][0] == 'L' || f[2][0] == 'N';
    if (f[2] == "Mn") records[c].flags |= zf::platform::kUnicodeNonspacingMark;
    // A compatibility decomposition carries its <tag>; only canonical ones count.
    if (!f[5].empty() && f[5][0] != '<') canonical[c] = code_points(f[5]);
    const std::vector<char32_t> upper = code_points(f[12]);
    if (upper.size() > 1) throw std::runtime_error("more than one simple upper-case code point");
    Record record;
    record.flags = word ? zf::platform::kUnicodeWord : 0;
    char32_t first = c;
    if (f[1].ends_with(", First>")) {
      range_first = c;
      in_range = true;
      return;
    }
    if (f[1].ends_with(", Last>")) {
      if (!in_range) throw std::runtime_error("range end without its start");
      first = range_first;
      in_range = false;
    }
    for (char32_t r = first; r <= c; ++r) {
      records[r].flags |= record.flags;
      if (!upper.empty()) records[r].upper_offset = static_cast<std::int32_t>(upper[0]) - static_cast<std::int32_t>(r);
    }
  });
  if (in_range) throw std::runtime_error("UnicodeData.txt: range without its end");
  records['_'].flags |= zf::platform::kUnicodeWord;

  for (const auto& [c, parts] : canonical) {
    std::vector<char32_t> full;
    decompose(c, canonical, full);
    std::vector<char32_t> kept;
    for (char32_t part : full) {
      if ((records[part].flags & zf::platform::kUnicodeNonspacingMark) == 0) kept.push_back(part);
    }
    if (kept == std::vector<char32_t>{c}) continue;
    if (kept.size() > zf::platform::kAccentFoldMax) {
      throw std::runtime_error("an accent folding of " + std::to_string(kept.size()) + " code points");
    }
    records[c].flags |= zf::platform::kUnicodeAccentFolds;
    tables.accent_folds[c] = std::move(kept);
  }
  for (char32_t c = kHangulFirst; c < kHangulFirst + kHangulCount; ++c) {
    records[c].flags |= zf::platform::kUnicodeAccentFolds;
  }

  // Simple folding: the common (C) and simple (S) mappings; the full (F)
  // ones change the number of code points and the Turkic (T) ones need a
  // language.
  read_lines(directory, "CaseFolding.txt", 3, [&](const std::vector<std::string>& f) {
    if (f[1] != "C" && f[1] != "S") return;
    const char32_t c = code_point(f[0]);
    const std::vector<char32_t> folded = code_points(f[2]);
    if (folded.size() != 1) throw std::runtime_error("a simple folding to more than one code point");
    records[c].fold_offset = static_cast<std::int32_t>(folded[0]) - static_cast<std::int32_t>(c);
  });

  // Folding classes whose members are not all word characters or all other
  // characters (a combining mark that folds to a letter): a keyword holding
  // one cannot be matched by whole text words.
  std::map<char32_t, std::uint8_t> class_kinds;  // bit 1: a word character, bit 2: another
  for (char32_t c = 0; c < kCodePoints; ++c) {
    const char32_t target = static_cast<char32_t>(static_cast<std::int32_t>(c) + records[c].fold_offset);
    if (target == c && records[c].fold_offset == 0) continue;
    class_kinds[target] |= (records[c].flags & zf::platform::kUnicodeWord) != 0 ? 1 : 2;
  }
  for (auto& [target, kinds] : class_kinds) kinds |= (records[target].flags & zf::platform::kUnicodeWord) != 0 ? 1 : 2;
  for (char32_t c = 0; c < kCodePoints; ++c) {
    const char32_t target = static_cast<char32_t>(static_cast<std::int32_t>(c) + records[c].fold_offset);
    const auto found = class_kinds.find(target);
    if (found != class_kinds.end() && found->second == 3) records[c].flags |= zf::platform::kUnicodeFoldMixed;
  }

  read_lines(directory, "PropList.txt", 2, [&](const std::vector<std::string>& f) {
    if (f[1] != "White_Space") return;
    const auto [first, last] = code_point_range(f[0]);
    for (char32_t c = first; c <= last; ++c) records[c].flags |= zf::platform::kUnicodeWhiteSpace;
  });

  // Full upper case without a language or a context: the root locale's. A
  // conditional line (Final_Sigma, tr, lt...) carries a fifth field.
  read_lines(directory, "SpecialCasing.txt", 4, [&](const std::vector<std::string>& f) {
    if (f.size() > 4 && !f[4].empty()) return;
    const char32_t c = code_point(f[0]);
    std::vector<char32_t> upper = code_points(f[3]);
    if (upper.empty() || upper.size() > zf::platform::kFullUpperMax) {
      throw std::runtime_error("an upper-case mapping of " + std::to_string(upper.size()) + " code points");
    }
    if (upper.size() == 1) {
      records[c].upper_offset = static_cast<std::int32_t>(upper[0]) - static_cast<std::int32_t>(c);
      return;
    }
    records[c].flags |= zf::platform::kUnicodeFullUpper;
    tables.full_upper[c].upper = std::move(upper);
  });
  return tables;
}

void write_source(const Tables& tables, std::ostream& out) {
  constexpr char32_t kBlockSize = char32_t{1} << kUnicodeBlockShift;
  std::map<Record, std::size_t> record_ids;
  std::vector<const Record*> unique_records;
  std::map<std::vector<std::size_t>, std::size_t> block_ids;
  std::vector<const std::vector<std::size_t>*> unique_blocks;
  std::vector<std::size_t> block_index;
  for (char32_t base = 0; base < kCodePoints; base += kBlockSize) {
    std::vector<std::size_t> block;
    for (char32_t c = base; c < base + kBlockSize; ++c) {
      auto [at, added] = record_ids.emplace(tables.records[c], unique_records.size());
      if (added) unique_records.push_back(&at->first);
      block.push_back(at->second);
    }
    auto [at, added] = block_ids.emplace(std::move(block), unique_blocks.size());
    if (added) unique_blocks.push_back(&at->first);
    block_index.push_back(at->second);
  }
  if (unique_records.size() > 0x100 || unique_blocks.size() * kBlockSize > 0x10000) {
    throw std::runtime_error("the tables outgrew their indices (platform/unicode_tables.h)");
  }

  out << "// Generated by zelor-unicode-tables from the Unicode Character Database; do not edit.\n"
         "#include \"platform/unicode_tables.h\"\n\n"
         "namespace zf::platform {\n\n"
         "static_assert(kUnicodeBlockShift == "
      << kUnicodeBlockShift << ");\n\n";
  out << "// " << unique_records.size() << " distinct records, " << unique_blocks.size() << " distinct blocks.\n";
  out << "const UnicodeRecord kUnicodeRecords[] = {\n";
  for (const Record* r : unique_records) {
    out << "    {" << r->fold_offset << ", " << r->upper_offset << ", " << unsigned{r->flags} << "},\n";
  }
  out << "};\n\nconst std::uint16_t kUnicodeBlockOffsets[] = {";
  for (std::size_t b = 0; b < block_index.size(); ++b) {
    out << (b % 16 == 0 ? "\n    " : " ") << block_index[b] * kBlockSize << ",";
  }
  out << "\n};\n\nconst std::uint8_t kUnicodeBlockRecords[] = {";
  std::size_t column = 0;
  for (const std::vector<std::size_t>* block : unique_blocks) {
    for (std::size_t id : *block) out << (column++ % 16 == 0 ? "\n    " : " ") << id << ",";
  }
  out << "\n};\n\nconst FullUpperMapping kFullUpperMappings[] = {\n";
  for (const auto& [c, mapping] : tables.full_upper) {
    out << "    {0x" << std::hex << static_cast<std::uint32_t>(c) << ", {";
    for (char32_t u : mapping.upper) out << "0x" << static_cast<std::uint32_t>(u) << ", ";
    out << std::dec << "}, " << mapping.upper.size() << "},\n";
  }
  out << "};\nconst std::size_t kFullUpperMappingCount = " << tables.full_upper.size() << ";\n\n";
  out << "const AccentFold kAccentFolds[] = {\n";
  for (const auto& [c, kept] : tables.accent_folds) {
    out << "    {0x" << std::hex << static_cast<std::uint32_t>(c) << ", {";
    for (char32_t k : kept) out << "0x" << static_cast<std::uint32_t>(k) << ", ";
    out << std::dec << "}, " << kept.size() << "},\n";
  }
  out << "};\nconst std::size_t kAccentFoldCount = " << tables.accent_folds.size() << ";\n\n"
      << "}  // namespace zf::platform\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <unicode data directory> <output.cc>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path output = argv[2];
  const std::filesystem::path partial = output.string() + ".partial";
  try {
    const Tables tables = read_database(argv[1]);
    {
      std::ofstream out(partial, std::ios::trunc);
      write_source(tables, out);
      out.close();
      if (!out) throw std::runtime_error("cannot write " + partial.string());
    }
    // Whole or not at all: an interrupted run must not leave a table that
    // compiles with gaps.
    std::filesystem::rename(partial, output);
    return 0;
  } catch (const std::exception& error) {
    std::error_code ignored;
    std::filesystem::remove(partial, ignored);
    std::fprintf(stderr, "zelor-unicode-tables: %s\n", error.what());
    return 1;
  }
}
