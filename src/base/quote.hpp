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

}  // namespace ferrox
