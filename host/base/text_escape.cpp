#include "host/base/text_escape.h"

#include <cstdint>

namespace refsdig::host {

std::size_t Utf8SequenceLength(std::string_view text) {
  if (text.empty()) return 0;
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  std::uint32_t code = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) || code > 0x10FFFF ||
      (code >= 0xD800 && code <= 0xDFFF))
    return 0;
  return length;
}

std::string EscapeForText(std::string_view text, std::string_view extra) {
  std::string out;
  AppendEscapedForText(out, text, extra);
  return out;
}

void AppendEscapedForText(std::string& out, std::string_view text, std::string_view extra) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size());
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text[0]);
    // Printable ASCII stands for itself; most names are nothing else.
    if (c >= 0x20 && c < 0x7F && c != '\\' &&
        extra.find(static_cast<char>(c)) == std::string_view::npos) {
      out += static_cast<char>(c);
      text.remove_prefix(1);
      continue;
    }
    const std::size_t length = Utf8SequenceLength(text);
    // U+0080 to U+009F are the C1 controls: some terminals act on them
    // (U+009B opens a control sequence), so they go out as bytes escaped.
    const bool c1Control = length == 2 && c == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0;
    if (c == '\\') {
      out += "\\\\";
    } else if (length == 0 || c1Control || c < 0x20 || c == 0x7F ||
               extra.find(static_cast<char>(c)) != std::string_view::npos) {
      const char escaped[] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
      out.append(escaped, sizeof escaped);
    } else {
      out.append(text.substr(0, length));
      text.remove_prefix(length);
      continue;
    }
    text.remove_prefix(1);
  }
}

std::string EscapeForXml(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text[0]);
    const std::size_t length = Utf8SequenceLength(text);
    if (length == 0) {
      out += kReplacement;
      text.remove_prefix(1);
      continue;
    }
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      // A parser turns a raw carriage return into a line feed, and line
      // ends and tabs in an attribute into spaces: as references, a name
      // reads back as it was.
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default:
        // U+FFFE and U+FFFF are not XML characters either.
        if (c < 0x20 || c == 0x7F || text.substr(0, length) == "\xEF\xBF\xBE" ||
            text.substr(0, length) == "\xEF\xBF\xBF")
          out += kReplacement;
        else
          out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out;
}

}  // namespace refsdig::host
