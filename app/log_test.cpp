#include "app/log.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace quorv::log {
namespace {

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

TEST(LogLine, FieldsInNameOrderAndLongMessagesUnpadded) {
  std::string line = FormatLine(Level::Error, 12345, "[cmd] a message longer than 25 columns", {{"std", "out"}, {"err", "e"}});
  EXPECT_EQ(line,
            "\x1b[31m ERROR\x1b[0m[12345] [cmd] a message longer than 25 columns"
            " \x1b[31merr\x1b[0m=e \x1b[31mstd\x1b[0m=out\n");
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
