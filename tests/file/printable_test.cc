// Text from outside on its way to a terminal or a log line.

#include "file/printable.h"

#include <string>

#include <gtest/gtest.h>

namespace halv {
namespace {

TEST(PrintableTest, EscapesWhatCouldControlATerminalAndKeepsTheRest) {
  const struct {
    const char* name;
    std::string text;
    std::string shown;
  } cases[] = {
      {"plain", "pkg-1.0_x", "pkg-1.0_x"},
      {"a title sequence", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
      {"a colour", "\x1b[31mred", "\\x1b[31mred"},
      {"carriage return and newline", "a\rb\nc", "a\\x0db\\x0ac"},
      {"tab, NUL and DEL", std::string("\t\0\x7f", 3), "\\x09\\x00\\x7f"},
      {"a raw C1 CSI",
       "\x9b"
       "31m",
       "\\x9b31m"},
      {"a C1 CSI in UTF-8",
       "\xc2\x9b"
       "31m",
       "\\xc2\\x9b31m"},
      {"NEL in UTF-8",
       "a\xc2\x85"
       "b",
       "a\\xc2\\x85b"},
      {"letters outside ASCII", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"a right-to-left override", "evil\xe2\x80\xaetxt.exe", "evil\\u202etxt.exe"},
      {"an isolate", "\xe2\x81\xa6x", "\\u2066x"},
      {"a line separator",
       "a\xe2\x80\xa8"
       "b",
       "a\\u2028b"},
      {"a truncated sequence", "x\xe2\x82", "x\\xe2\\x82"},
      {"an overlong ESC", "\xc0\x9b", "\\xc0\\x9b"},
      {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PrintableText(c.text), c.shown);
  }
}

TEST(PrintableTest, LinesKeepTheirNewlinesOnly) {
  EXPECT_EQ(PrintableLines("one\ntwo\r\x1b[2K\n"), "one\ntwo\\x0d\\x1b[2K\n");
  EXPECT_EQ(PrintableText("one\n"), "one\\x0a");
}

}  // namespace
}  // namespace halv
