// One file of a fixed size, blank-padded, rewritten in place: on a full
// disk the rewrite needs no new block, so the notice can still be written
// when the store cannot. Only the monitor holding the lock writes it; the
// dashboard reads it only while that monitor runs.
#include "monitor/monitor_error.h"

#include <fstream>
#include <iterator>

#include "platform/paths.h"

namespace zf::monitor {

namespace {

// Always this size, blank-padded: rewritten in place it normally needs no
// new disk space, so it can still be written when the disk is full.
constexpr std::size_t kSize = 512;

void write_padded(std::string_view text, bool create) {
  std::string padded(text.substr(0, kSize));
  padded.resize(kSize, ' ');
  auto mode = std::ios::binary | std::ios::out | (create ? std::ios::trunc : std::ios::in);
  std::fstream file(path(), mode);
  if (!file && !create) file.open(path(), std::ios::binary | std::ios::out | std::ios::trunc);
  if (file) file.write(padded.data(), static_cast<std::streamsize>(padded.size()));
}

}  // namespace

std::filesystem::path path() { return platform::data_dir() / ".monitor_bug.error"; }

void reset() { write_padded("", true); }

void set(std::string_view text) { write_padded(text, false); }

void remove() {
  std::error_code ignored;
  std::filesystem::remove(path(), ignored);
}

std::string read() {
  std::ifstream in(path(), std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto end = text.find_last_not_of(" \r\n\t");
  return end == std::string::npos ? "" : text.substr(0, end + 1);
}

}  // namespace zf::monitor
