#pragma once
// The words the tray and the panel show, derived from one `UiSnapshot`.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/core/tray_ui.h"

namespace omb::host::tray {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

namespace colour {
inline constexpr Rgb background{0x0F, 0x16, 0x22};
inline constexpr Rgb statusCard{0x16, 0x20, 0x2E};
inline constexpr Rgb logCard{0x0B, 0x12, 0x20};
inline constexpr Rgb cardBorder{0x22, 0x30, 0x3F};
inline constexpr Rgb primary{0xE6, 0xED, 0xF7};
inline constexpr Rgb secondary{0x8D, 0xA0, 0xB8};
inline constexpr Rgb muted{0x5E, 0x77, 0x90};
inline constexpr Rgb accent{0x3B, 0x8B, 0xFF};
inline constexpr Rgb accentHover{0x5A, 0x9C, 0xFF};
inline constexpr Rgb online{0x22, 0xC5, 0x5E};
inline constexpr Rgb connecting{0xF5, 0xA5, 0x24};
inline constexpr Rgb danger{0xEF, 0x44, 0x44};
inline constexpr Rgb closeHover{0xC0, 0x39, 0x2B};
inline constexpr Rgb button{0x1B, 0x27, 0x36};
inline constexpr Rgb buttonHover{0x25, 0x35, 0x47};
inline constexpr Rgb buttonBorder{0x2B, 0x3C, 0x4F};
inline constexpr Rgb white{0xFF, 0xFF, 0xFF};
}  // namespace colour

inline constexpr std::string_view kAppTitle = "翎澈远程";
inline constexpr std::string_view kFlavour = "std";

// A viewer is connected when "session.start" left its address.
bool hasViewer(const UiSnapshot& s);
// The server address as the panel shows it.
std::string serverText(std::string_view url, bool embedded, bool firewallOpen);
std::string serverText(const UiSnapshot& s);
std::string statusText(const UiSnapshot& s);
Rgb statusColour(const UiSnapshot& s);
// "abcd efg hij"; "---- --- ---" for none; other lengths unchanged.
std::string codeText(std::string_view code);
std::string screenText(int w, int h);
// The line under the code and its colour.
std::pair<std::string, Rgb> viewerLine(const UiSnapshot& s);
std::string rightsText(bool elevated);
// (label, value) of the info rows.
std::vector<std::pair<std::string, std::string>> infoRows(const UiSnapshot& s);
// One log line cut after 52 bytes (at a character boundary) with "…".
std::string logLineText(std::string_view line);
// The log card's lines: the last 4, or "（暂无日志）".
std::vector<std::string> logCardLines(const std::vector<std::string>& tail);
std::string tooltipText(const UiSnapshot& s);

}  // namespace omb::host::tray
