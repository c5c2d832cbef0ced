// Names as the profiler's HTML page shows them: whatever bytes a program
// gives as a kernel, thread, program or folder name become text that cannot
// open an element or leave an attribute, and that is valid UTF-8; and the
// page's one way of writing times, shares and a command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "profiler_html_text.h"

namespace {

std::string shown(const char* text, std::size_t max_characters = ~std::size_t(0)) {
  std::string out;
  m3dtools::append_html_text(out, text, max_characters);
  return out;
}

// Whether `text` is valid UTF-8 (a decoder of its own, so the check does not
// share a fault with the code it checks).
bool valid_utf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (!n || i + n > text.size()) return false;
    char32_t value = n == 1 ? c : c & (0x7f >> n);
    for (std::size_t k = 1; k < n; ++k) {
      unsigned char d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      value = value << 6 | (d & 0x3f);
    }
    const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < least[n] || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return false;
    i += n;
  }
  return true;
}

TEST(ProfilerHtmlText, MarkupBecomesEntitiesAndInvalidBytesBecomeReplacements) {
  struct Case {
    const char* given;
    const char* expected;
  } const cases[] = {
      {"saxpy", "saxpy"},
      {"", ""},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"a&b", "a&amp;b"},
      {"&amp;", "&amp;amp;"},
      {"x\" onmouseover=\"y", "x&quot; onmouseover=&quot;y"},
      {"it's", "it&#39;s"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x9a\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x9a\x80"},  // 2, 3 and 4 bytes
      {"a\xc3", "a\xef\xbf\xbd"},                                                // a lone lead byte at the end
      {"\xc3(", "\xef\xbf\xbd("},                                                // a lead byte without its continuation
      {"\x80x", "\xef\xbf\xbdx"},                                                // a lone continuation byte
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                                  // an overlong '/'
      {"\xe0\x80\xaf", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},                  // an overlong '/' of three bytes
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},                  // a surrogate
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // past U+10FFFF
      {"\xff", "\xef\xbf\xbd"},
      {"line\nbreak\x1b[31m\ttab",
       "line\xef\xbf\xbd"
       "break\xef\xbf\xbd[31m\ttab"},  // control characters
      // DEL and C1 controls, a character each; U+00A0, past them, kept
      {"del\x7f"
       "c1\xc2\x80\xc2\x85\xc2\x9f"
       "nbsp\xc2\xa0",
       "del\xef\xbf\xbd"
       "c1\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"
       "nbsp\xc2\xa0"},
      // noncharacters U+FDD0 and U+FDEF; U+FDCF and U+FDF0 beside them kept
      {"\xef\xb7\x90\xef\xb7\xaf\xef\xb7\x8f\xef\xb7\xb0", "\xef\xbf\xbd\xef\xbf\xbd\xef\xb7\x8f\xef\xb7\xb0"},
      // the last two of planes 0, 1 and 16; U+FFFD kept
      {"\xef\xbf\xbe\xef\xbf\xbf\xf0\x9f\xbf\xbf\xf4\x8f\xbf\xbex\xef\xbf\xbd",
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdx\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    std::string out = shown(c.given);
    EXPECT_EQ(out, c.expected) << "given \"" << c.given << "\"";
    EXPECT_TRUE(valid_utf8(out)) << out;
    EXPECT_EQ(out.find_first_of("<>\"'"), std::string::npos) << out;
  }
}

TEST(ProfilerHtmlText, ACutFallsBetweenCharactersAndSaysSo) {
  struct Case {
    const char* given;
    std::size_t max_characters;
    const char* expected;
  } const cases[] = {
      {"abcdef", 3, "abc\xe2\x80\xa6"},
      {"abc", 3, "abc"},  // nothing cut: no ellipsis
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9\xe2\x80\xa6"},
      {"&&&&", 2, "&amp;&amp;\xe2\x80\xa6"},  // an entity is one character
      {"\xf0\x9f\x9a\x80z", 1, "\xf0\x9f\x9a\x80\xe2\x80\xa6"},
      {"a", 0, "\xe2\x80\xa6"},
      {"ab<cd", 4, "ab&lt;c\xe2\x80\xa6"},  // a run of plain text cut where it reaches the limit
      {"abcdefgh\xc3\xa9", 9, "abcdefgh\xc3\xa9"},
  };
  for (const Case& c : cases) {
    std::string out = shown(c.given, c.max_characters);
    EXPECT_EQ(out, c.expected) << "given \"" << c.given << "\", " << c.max_characters;
    EXPECT_TRUE(valid_utf8(out)) << out;
  }
}

// Times and shares as the page writes every one of them: a time in the
// unit that fits it as rounded, three decimals; a share with one.
TEST(ProfilerHtmlText, ATimeIsInTheUnitThatFitsItAndAShareHasOneDecimal) {
  struct Case {
    double ns;
    const char* expected;
  } const times[] = {
      {0, "0.000 \u00b5s"},          {0.4, "0.000 \u00b5s"},
      {821, "0.821 \u00b5s"},        {313994.4, "313.994 \u00b5s"},
      {999999.4, "999.999 \u00b5s"}, {999999.5, "1.000 ms"},  // 1,000.000 µs as rounded: the next unit
      {1255975, "1.256 ms"},         {21963942, "21.964 ms"},
      {999999499, "999.999 ms"},     {999999500, "1.000 s"},
      {75158000000, "75.158 s"},     {86400e9 * 365, "31536000.000 s"},  // a year: seconds at most
      {-1500, "-1.500 \u00b5s"},
  };
  for (const Case& c : times) {
    std::string out;
    m3dtools::append_duration(out, c.ns);
    EXPECT_EQ(out, c.expected) << c.ns << " ns";
    EXPECT_EQ(m3dtools::duration_text(c.ns), c.expected);
  }
  struct Share {
    double percent;
    const char* expected;
  } const shares[] = {{0, "0.0%"},       {55.94, "55.9%"}, {55.96, "56.0%"},
                      {99.96, "100.0%"}, {100, "100.0%"},  {-3, "0.0%"}};
  for (const Share& c : shares) {
    std::string out;
    m3dtools::append_percent(out, c.percent);
    EXPECT_EQ(out, c.expected) << c.percent;
  }
  for (unsigned long long n : {0ull, 7ull, 10ull, 4294967296ull, ~0ull}) {
    std::string out;
    m3dtools::append_uint(out, n);
    EXPECT_EQ(out, std::to_string(n));
  }
}

// A command line as a shell takes it back: plain arguments as they are,
// others in single quotes (a quote inside closed, quoted, opened again);
// then escaped, since the page is HTML.
TEST(ProfilerHtmlText, ACommandLineIsQuotedForAShellThenEscaped) {
  struct Case {
    std::vector<std::string> arguments;
    const char* expected;
  } const cases[] = {
      {{"./multi_kernel", "65536"}, "./multi_kernel 65536"},
      {{"/usr/bin/app", "--size=4,4", "a@b%c+d:e"}, "/usr/bin/app --size=4,4 a@b%c+d:e"},
      {{"app", ""}, "app &#39;&#39;"},
      {{"app", "two words"}, "app &#39;two words&#39;"},
      {{"mk<b>&\"'\xc3\xa9"}, "&#39;mk&lt;b&gt;&amp;&quot;&#39;\\&#39;&#39;\xc3\xa9&#39;"},
      {{"$HOME", "a;b", "*"}, "&#39;$HOME&#39; &#39;a;b&#39; &#39;*&#39;"},
      {{"line\nbreak", "\xff"},
       "&#39;line\xef\xbf\xbd"
       "break&#39; &#39;\xef\xbf\xbd&#39;"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    std::string out;
    m3dtools::append_command_line(out, c.arguments);
    EXPECT_EQ(out, c.expected);
    EXPECT_TRUE(valid_utf8(out)) << out;
    EXPECT_EQ(out.find_first_of("<>\"'"), std::string::npos) << out;
  }
}

}  // namespace
