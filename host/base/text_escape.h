// Names from disk shown to people and parsers: control characters, invalid
// UTF-8, characters that disguise a name and the separators of a format
// must not reach the output raw.
#pragma once

#include <string>
#include <string_view>

namespace refsdig::host {

// Control bytes, invalid UTF-8, each byte of `extra` and each byte of a
// character that hides or reorders text (bidirectional controls, line and
// paragraph separators, zero-width and other invisible format characters)
// become \xNN; a backslash becomes two.
std::string EscapeForText(std::string_view text, std::string_view extra = {});
// The same, appended to `out`: listings escape a million names into one
// line buffer.
void AppendEscapedForText(std::string& out, std::string_view text, std::string_view extra = {});
// Valid UTF-8 with &, <, >, " and ' as entities; what XML 1.0 cannot hold
// (control characters, invalid UTF-8) becomes U+FFFD. Characters that hide
// or reorder text stay as they are: a parser reads the exact name.
std::string EscapeForXml(std::string_view text);
// Length of the valid UTF-8 sequence at the start of `text`, 0 if none.
std::size_t Utf8SequenceLength(std::string_view text);

}  // namespace refsdig::host
