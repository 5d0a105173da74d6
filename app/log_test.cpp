/*
 * Tests of the process-wide logger: the layout of formatted lines, escaping by Quote, the cut of
 * long entry text, Excerpt's choice between quoted text and a byte count, the level threshold and
 * the exit of Fatal. FormatLine is checked directly with a fixed elapsed time, while Println, the
 * threshold and Fatal are checked through captured or redirected standard output. The threshold
 * test changes the shared level and sets it back to Info.
 */
#include "app/log.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace quorv::log {
namespace {

// Each level name is right-aligned in 6 columns ("INFO" gets two spaces), 3 is written as 0003,
// and "hello" is padded with 20 spaces to 25 columns.
TEST(LogLine, LayoutOfEveryLevel) {
  struct Case {
    Level level;
    std::string want;
  };
  const Case cases[] = {
      {Level::Debug, "\x1b[37m DEBUG\x1b[0m[0003] hello                    \n"},
      {Level::Info, "\x1b[34m  INFO\x1b[0m[0003] hello                    \n"},
      {Level::Warn, "\x1b[33m  WARN\x1b[0m[0003] hello                    \n"},
      {Level::Error, "\x1b[31m ERROR\x1b[0m[0003] hello                    \n"},
      {Level::Fatal, "\x1b[31m FATAL\x1b[0m[0003] hello                    \n"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatLine(c.level, 3, "hello", {}), c.want);
}

// The fields are given std first but come out err first because Fields is a std::map. 12345 needs
// more than 4 digits and is written whole, and a message past 25 columns gets no padding.
TEST(LogLine, FieldsInNameOrderAndLongMessagesUnpadded) {
  std::string line = FormatLine(Level::Error, 12345, "[cmd] a message longer than 25 columns", {{"std", "out"}, {"err", "e"}});
  EXPECT_EQ(line,
            "\x1b[31m ERROR\x1b[0m[12345] [cmd] a message longer than 25 columns"
            " \x1b[31merr\x1b[0m=e \x1b[31mstd\x1b[0m=out\n");
}

TEST(LogQuote, NamesStayOnTheirLineAndBytesThatAreNotUTF8AreShown) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"/d/photo.jpg", R"("/d/photo.jpg")"},
      {"/d/a\nb.jpg", R"("/d/a\x0ab.jpg")"},
      {"tab\tcr\r\x1b[31mred\x7f", R"("tab\x09cr\x0d\x1b[31mred\x7f")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"caf\xe9.jpg", R"("caf\xe9.jpg")"},
      {"café ☃ 😀.jpg", "\"café ☃ 😀.jpg\""},
      {"\xef\xbf\xbd.jpg", "\"\xef\xbf\xbd.jpg\""},  // U+FFFD itself is a character like any other
      {"\xc3", R"("\xc3")"},                                // cut short
      {"\xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80", R"("\xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80")"},  // overlong, surrogate, too high
      {"a\xc2\x85" "b\xe2\x80\xa8" "c", R"("a\u0085b\u2028c")"},  // NEL and LINE SEPARATOR
      {std::string("nul\0", 4), R"("nul\x00")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(LogLine, EveryEntryIsOneLineOfBoundedText) {
  const std::string line =
      FormatLine(Level::Warn, 1, "thumbnail /d/a\nb.jpg", {{"err", "caf\xe9\n\x1b[2J"}, {"long", std::string(5000, 'x')}});
  // The only newline in the line is the one at its end, so the embedded line breaks were escaped.
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  EXPECT_NE(line.find(R"(thumbnail /d/a\x0ab.jpg)"), std::string::npos) << line;
  EXPECT_NE(line.find(R"(=caf\xe9\x0a\x1b[2J)"), std::string::npos) << line;
  // 5000 x's are cut to 1024 and followed by "… (3976 more bytes)".
  EXPECT_NE(line.find(std::string(kMaxEntryText, 'x') + "… (" + std::to_string(5000 - kMaxEntryText) + " more bytes)"),
            std::string::npos);
  EXPECT_LT(line.size(), kMaxEntryText + 200);

  testing::internal::CaptureStdout();
  // Println removes the one trailing newline before escaping, so only the inner newline becomes
  // \x0a.
  Println("[HTTP] GET \"/a\nforged line\"\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[HTTP] GET \"/a\\x0aforged line\"\n");
}

TEST(LogExcerpt, ShortTextQuotedLongTextCutBinaryOnlyCounted) {
  std::string jpeg = "\xff\xd8\xff\xe0";
  // The NUL bytes alone make this binary, whatever its other bytes are.
  jpeg += std::string("\x00\x10JFIF\x00", 8) + std::string(100000, '\x80');
  const std::string warnings = "Corrupt JPEG data: 12 extraneous bytes\n";
  std::string many;
  for (int i = 0; i < 1000; ++i) many += warnings;
  const struct {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"empty", "", R"("")"},
      {"a warning", warnings, R"("Corrupt JPEG data: 12 extraneous bytes\x0a")"},
      {"a Latin-1 name in a warning", "cannot open caf\xe9.gif\n", R"("cannot open caf\xe9.gif\x0a")"},
      {"a picture", jpeg, "<" + std::to_string(jpeg.size()) + " bytes, not text>"},
      {"a GIF without NUL in its first bytes", "GIF89a\x01\x02\x03\x04\xf7\x05\x06" + std::string(20, '\x91'),
       "<33 bytes, not text>"},
  };
  // The GIF case has no NUL, but 27 of its 33 bytes are odd (control bytes, the bad lead \xf7 and
  // stray continuations). 27 times 4 is more than 33, so it counts as not text.
  for (const auto& c : cases) EXPECT_EQ(Excerpt(c.in), c.want) << c.name;

  // The warnings are all ASCII, so the cut stays at 100 and the suffix gives the whole size, 39 ×
  // 1000 = 39000 bytes.
  const std::string cut = Excerpt(many, 100);
  EXPECT_EQ(cut, Quote(many.substr(0, 100)) + " (" + std::to_string(many.size()) + " bytes)");
  // A character is never cut in two.
  EXPECT_EQ(Excerpt("ab☃", 3), R"("ab" (5 bytes))");
}

TEST(LogLevel, ThresholdDropsLowerEntries) {
  SetLevel(Level::Warn);
  testing::internal::CaptureStdout();
  Info("dropped");
  Warn("kept");
  std::string out = testing::internal::GetCapturedStdout();
  SetLevel(Level::Info);
  EXPECT_EQ(out.find("dropped"), std::string::npos);
  EXPECT_NE(out.find("kept"), std::string::npos);
}

// The block runs in a child process, and the check passes only if the child exits with status 1
// and its standard error matches the pattern.
TEST(LogFatal, WritesItsLineThenEndsTheProcessWithStatus1) {
  // Standard output is sent to standard error, where the death test can see the line.
  EXPECT_EXIT(
      {
        dup2(2, 1);
        Fatal("listen tcp: bad");
      },
      testing::ExitedWithCode(1), "FATAL.*listen tcp: bad");
}

}  // namespace
}  // namespace quorv::log
