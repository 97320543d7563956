#pragma once

#include <string>
#include <string_view>

namespace core {

// `text` (UTF-8) as it may be shown or logged when it comes from a reader or a disk: every
// control character (C0, DEL, C1, tab and line feed included) and every bidirectional
// formatting character (embeddings, overrides, isolates, marks) and the line and paragraph
// separators (U+2028, U+2029) are written out as an escape
// ("\x1b", "\u202e"), as is any byte that is not part of valid UTF-8 ("\xff"). So a label, a
// file name or a line of a reader's can neither drive a terminal (ESC ]52 sets its clipboard)
// nor split a log line, nor turn text around on screen. Everything else is kept as it is.
// `keepLayout` keeps line feeds and tabs (the program's own log lines have them).
std::string visibleText(std::string_view text, bool keepLayout = false);

} // namespace core
