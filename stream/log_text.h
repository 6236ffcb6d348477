// Text that came from outside (a client's description, a datagram), made fit
// for a diagnostic line: it can neither drive the terminal nor start a line
// of its own.
#pragma once

#include <string>
#include <string_view>

// Printable ASCII and well-formed UTF-8 stay as they are; control characters
// (C0, DEL and C1), bytes that are not well-formed UTF-8 and the backslash
// become escapes: "\x1b", "\xff", "\\".
std::string PrintableText(std::string_view text);
