#include "host/base/text_escape.h"

#include <cstdint>

namespace refsdig::host {

namespace {

struct Utf8Sequence {
  std::size_t length = 0;  // 0: no valid sequence
  std::uint32_t code = 0;
};

Utf8Sequence DecodeUtf8(std::string_view text) {
  if (text.empty()) return {};
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {1, lead};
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
    return {};
  }
  if (text.size() < length) return {};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {};
    code = (code << 6) | (byte(i) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) || code > 0x10FFFF ||
      (code >= 0xD800 && code <= 0xDFFF))
    return {};
  return {length, code};
}

struct CodeRange {
  std::uint32_t first;
  std::uint32_t last;
};

// Characters that draw nothing, break the line or reorder the text around
// them: with one in a name, what people read is not the name (U+202E shows
// "photo\u202Egpj.exe" as "photoexe.jpg"; U+200B makes two names look the
// same).
constexpr CodeRange kHiddenOrReordering[] = {
    {0x00AD, 0x00AD},    // soft hyphen
    {0x061C, 0x061C},    // Arabic letter mark
    {0x180E, 0x180E},    // Mongolian vowel separator
    {0x200B, 0x200F},    // zero-width space, non-joiner, joiner; the two direction marks
    {0x2028, 0x202E},    // line and paragraph separators; direction embeddings, overrides
    {0x2060, 0x206F},    // word joiner, invisible operators, direction isolates, old controls
    {0xFEFF, 0xFEFF},    // zero-width no-break space (byte order mark)
    {0xFFF9, 0xFFFB},    // interlinear annotation marks
    {0xE0000, 0xE007F},  // tags: invisible twins of ASCII
};

bool HidesOrReorders(std::uint32_t code) {
  for (const CodeRange& range : kHiddenOrReordering)
    if (code >= range.first && code <= range.last) return true;
  return false;
}

}  // namespace

std::size_t Utf8SequenceLength(std::string_view text) { return DecodeUtf8(text).length; }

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
    const Utf8Sequence sequence = DecodeUtf8(text);
    const std::size_t length = sequence.length;
    // U+0080 to U+009F are the C1 controls: some terminals act on them
    // (U+009B opens a control sequence), so they go out as bytes escaped,
    // and so do the characters that hide or reorder text, byte by byte.
    const bool c1Control = length > 1 && sequence.code < 0xA0;
    if (c == '\\') {
      out += "\\\\";
    } else if (length > 1 && (c1Control || HidesOrReorders(sequence.code))) {
      for (std::size_t i = 0; i < length; ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        const char escaped[] = {'\\', 'x', kHex[b >> 4], kHex[b & 0xF]};
        out.append(escaped, sizeof escaped);
      }
      text.remove_prefix(length);
      continue;
    } else if (length == 0 || c < 0x20 || c == 0x7F ||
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
