/*
 * Runs PrintableText over a table of inputs: control bytes, backslashes and bytes that are not
 * well-formed UTF-8 must come out as visible escapes, and other text unchanged.
 */
#include "stream/log_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct TextCase {
  std::string in;
  std::string out;
};

TEST(PrintableText, EscapesWhatCouldDriveTheTerminalOrStartALine) {
  // A backslash is doubled, so that the typed letters \x1b cannot pass for an escaped ESC byte.
  // The length 9 keeps the NUL inside "nul\0after".
  const TextCase cases[] = {
      {"Pixel 7", "Pixel 7"},
      {"\x1b[2J\x1b[31mred", "\\x1b[2J\\x1b[31mred"},
      {"a\nA new client connected", "a\\x0aA new client connected"},
      {"tab\tcr\r\x7f", "tab\\x09cr\\x0d\\x7f"},
      {std::string("nul\0after", 9), "nul\\x00after"},
      {"back\\x1b", "back\\\\x1b"},
      {"J\xc3\xbcrgens T\xc3\xa9l\xc3\xa9phone \xe2\x82\xac \xf0\x9f\x8e\xb5",
       "J\xc3\xbcrgens T\xc3\xa9l\xc3\xa9phone \xe2\x82\xac \xf0\x9f\x8e\xb5"},
      {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},
      {"\xc2\x9b"
       "2J",
       "\\xc2\\x9b2J"},                              // C1 control CSI
      {"\xff\xfe", "\\xff\\xfe"},                    // never in UTF-8
      {"\xc0\xaf", "\\xc0\\xaf"},                    // overlong "/"
      {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},           // overlong "/"
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // a surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // above U+10FFFF
      {"cut \xe2\x82", "cut \\xe2\\x82"},            // sequence cut short
      {"\xe2(\xa1", "\\xe2(\\xa1"},
  };
  // The expected text names the failing row.
  for (const TextCase& c : cases) EXPECT_EQ(PrintableText(c.in), c.out) << c.out;
}

}  // namespace
