#ifndef HALV_FILE_PRINTABLE_H_
#define HALV_FILE_PRINTABLE_H_

#include <string>
#include <string_view>

// Text from outside (documents, names on disk, replies of servers) made safe to show on a
// terminal or write into a log line: nothing in it can move the cursor, set a title, ring the
// bell, start a line of its own or reorder what is shown around it. Free functions, safe to call
// from any thread.
namespace halv {

// `text` with every control character (C0, DEL and the C1 range, raw or encoded in UTF-8) and
// every byte that starts no well-formed UTF-8 character written as \xNN, and the characters that
// reorder text (bidirectional embeddings, overrides and isolates, U+2028 and U+2029) as \uNNNN;
// every other character, printable ASCII and well-formed UTF-8, as it stands.
std::string PrintableText(std::string_view text);

// The same, but newlines are kept: for text made of lines this program wrote, whose parts from
// outside were made printable already or may only add lines, never control the terminal.
std::string PrintableLines(std::string_view text);

}  // namespace halv

#endif  // HALV_FILE_PRINTABLE_H_
