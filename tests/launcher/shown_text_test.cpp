// Text from the programs run, as the launcher shows it on a terminal and on
// index.html: whatever the bytes, nothing acts on what shows them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shown_text.h"

namespace {

struct Shown {
  const char* name;
  std::string text, terminal, html;
};

TEST(LauncherShownText, EveryKindOfByteIsShownAsText) {
  // The terminal form writes each refused byte as \x and two hex digits. The HTML form uses the
  // control pictures, such as U+241B for ESC, and U+FFFD for a C1 control or for each invalid
  // byte, so the surrogate's three bytes give three. Literals are split where a following letter
  // or digit would be read as part of the hex escape.
  const Shown cases[] = {
      {"plain", "saxpy_1", "saxpy_1", "saxpy_1"},
      {"markup", "<a href='x'>&amp;\"</a>", "<a href='x'>&amp;\"</a>",
       "&lt;a href=&#39;x&#39;&gt;&amp;amp;&quot;&lt;/a&gt;"},
      {"an escape sequence", "\x1b[31mred", "\\x1b[31mred", "\xe2\x90\x9b[31mred"},
      {"newline, tab, NUL and DEL", std::string("a\nb\tc\0d\x7f", 8), "a\\x0ab\\x09c\\x00d\\x7f",
       "a\xe2\x90\x8a"
       "b\xe2\x90\x89"
       "c\xe2\x90\x80"
       "d\xe2\x90\xa1"},
      {"a C1 control (CSI)",
       "x\xc2\x9b"
       "1m",
       "x\\xc2\\x9b1m",
       "x\xef\xbf\xbd"
       "1m"},
      {"valid UTF-8", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"invalid UTF-8: stray, overlong, surrogate, cut short",
       "a\x80"
       "b\xc0\xaf"
       "c\xed\xa0\x80"
       "d\xe2\x82",
       "a\\x80b\\xc0\\xafc\\xed\\xa0\\x80d\\xe2\\x82",
       "a\xef\xbf\xbd"
       "b\xef\xbf\xbd\xef\xbf\xbd"
       "c\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"
       "d\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const Shown& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kxprof::terminal_text(c.text), c.terminal);
    EXPECT_EQ(kxprof::html_text(c.text), c.html);
  }
}

TEST(LauncherShownText, ACommandLineIsShownAsAShellWouldTakeItBack) {
  struct Line {
    std::vector<std::string> words;
    std::string shown;
  };
  // Plain words stay bare, and others go in single quotes, with a quote inside written as '\''. A
  // word with control bytes needs the $'...' form, where \x escapes work. An empty word must show
  // as '' or it would vanish.
  const Line lines[] = {
      {{"./app", "-x", "--size=1024", "a/b.c"}, "./app -x --size=1024 a/b.c"},
      {{"echo", "two words", "it's", ""}, "echo 'two words' 'it'\\''s' ''"},
      {{"echo", "$HOME;rm -rf ~", "`x`"}, "echo '$HOME;rm -rf ~' '`x`'"},
      {{"echo", "\x1b]0;title\x07", "it's\n"}, "echo $'\\x1b]0;title\\x07' $'it\\'s\\x0a'"},
  };
  for (const Line& l : lines) EXPECT_EQ(kxprof::shell_words(l.words, 200), l.shown);
  // Cut where long, and said to be.
  const std::string shown = kxprof::shell_words({"run", std::string(500, 'a'), "b"}, 100);
  // The 500-letter word does not fit in 100, so it is left out whole, along with the word after
  // it.
  EXPECT_EQ(shown, "run ...");
  const std::string many = kxprof::shell_words(std::vector<std::string>(100, "word"), 50);
  // The limit of 50 may be passed by a little, which leaves room for the closing mark.
  EXPECT_LE(many.size(), 60u);
  EXPECT_EQ(many.substr(many.size() - 4), " ...");
}

TEST(LauncherShownText, AFolderNameIsOneSegmentOfALink) {
  EXPECT_EQ(kxprof::url_segment("saxpy-12_3.x~"), "saxpy-12_3.x~");
  // The slashes are encoded, so the ".." between them cannot climb out of the folder.
  EXPECT_EQ(kxprof::url_segment("a b/../\"><script>?#%"), "a%20b%2F..%2F%22%3E%3Cscript%3E%3F%23%25");
  EXPECT_EQ(kxprof::url_segment("caf\xc3\xa9"), "caf%C3%A9");
}

}  // namespace
