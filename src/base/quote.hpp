#pragma once
// Double-quoted, escaped form of a text, as messages show a value they got
// (`invalid value "abc" for flag -port`, `expected tunnel_ready, got "request"`).

#include <string>
#include <string_view>

namespace ferrox {

// Quotes `text`: backslash and double quote escaped with a backslash, \a \b \f \n \r \t \v
// for those control bytes, other non-printable characters as \xNN, \uNNNN or \UNNNNNNNN,
// and bytes that are not valid UTF-8 as \xNN. Printable UTF-8 stays as it is.
std::string quoted(std::string_view text);

// `text` made safe to print on a terminal, for text that comes from outside (the service,
// the local server, the settings file): C0 controls other than the tab print as \xNN, C1
// controls written in UTF-8 as \u0080 to \u009f, and a lone byte 0x80-0x9f outside any
// valid UTF-8 sequence as \xNN, since a terminal in an 8-bit mode takes it for a C1 control.
// Every other byte stays as it is, the backslash included.
std::string terminalSafe(std::string_view text);

}  // namespace ferrox
