// The Windows tray icon's balloon, as plain data: what goes into the
// notification-area fields, and which icon callback is a balloon click.
// The Win32 calls that use them belong to the Windows icon.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zf::tray {

// NIN_BALLOONUSERCLICK: the user clicked the balloon.
inline constexpr unsigned kBalloonClicked = 1029;
inline constexpr std::size_t kInfoUnits = 256;       // szInfo, with its terminating zero
inline constexpr std::size_t kInfoTitleUnits = 64;   // szInfoTitle, with its terminating zero
inline constexpr unsigned kNoSound = 16;             // NIIF_NOSOUND

struct BalloonFields {
  std::u16string info;        // at most 255 UTF-16 units
  std::u16string info_title;  // at most 63 UTF-16 units
  unsigned info_flags = 0;
};

// The first `max_chars` code points of UTF-8 `text` as UTF-16, stopping
// before a character that would not fit in `max_units`. Malformed bytes
// become U+FFFD.
std::u16string cut_utf16(std::string_view text, std::size_t max_chars, std::size_t max_units);

// The text cut to its first 255 characters and the title (or "Zelor
// Fenwa" when empty) to 63, each also kept within its field without
// splitting a character; silent unless `native_sound` is "1" or unset.
BalloonFields balloon_fields(std::string_view text, std::string_view title,
                             const std::optional<std::string>& native_sound);

}  // namespace zf::tray
