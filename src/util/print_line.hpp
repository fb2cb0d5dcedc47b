#pragma once
// Operator lines are printed through runtime::LineWriter (one writer
// thread, so lines never interleave and printing never waits for the
// terminal); what a line may carry from outside is made printable here.
#include <cstddef>
#include <string>
#include <string_view>

namespace util {

// Text from a request printed inside an operator line: control characters
// other than the tab (line breaks, terminal escapes, DEL, and the C1 range
// U+0080..U+009F) come out as \n, \r, \xHH or \u00HH, so a client cannot forge further lines
// or drive the operator's terminal. Everything else is printed as sent.
inline std::string printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto u = static_cast<unsigned char>(c);
    // C1 controls in UTF-8: 0xC2 followed by 0x80..0x9F.
    if (u == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0 &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      const auto v = static_cast<unsigned char>(text[++i]);
      out += "\\u00";
      out.push_back(kHex[v >> 4]);
      out.push_back(kHex[v & 0xf]);
      continue;
    }
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if ((u < 0x20 && c != '\t') || u == 0x7f) {
      out += "\\x";
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xf]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace util
