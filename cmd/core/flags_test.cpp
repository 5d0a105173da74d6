#include "cmd/core/flags.h"

#include <gtest/gtest.h>

namespace quorv::flag {
namespace {

// The flags of the back-end, as the entry declares them.
struct Fixture {
  int64_t port = 0;
  std::string binDir, cacheDir;
  FlagSet fs{"core"};
  Fixture() {
    fs.IntVar(&port, "port", 8080, "server port");
    fs.StringVar(&binDir, "binDir", "", "dir for image processing executables");
    fs.StringVar(&cacheDir, "cacheDir", "", "dir for image backup and thumbnails");
  }
};

constexpr const char* kUsage =
    "Usage of core:\n"
    "  -binDir string\n"
    "    \tdir for image processing executables\n"
    "  -cacheDir string\n"
    "    \tdir for image backup and thumbnails\n"
    "  -port int\n"
    "    \tserver port (default 8080)\n";

TEST(FlagParse, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    int64_t port;
    std::string binDir, cacheDir;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{}, 8080, "", "", {}},
      {{"-port", "9000", "-binDir", "/b", "-cacheDir", "/c"}, 9000, "/b", "/c", {}},
      {{"--port=9001", "--binDir=/b=x"}, 9001, "/b=x", "", {}},
      {{"-port=0x1F"}, 31, "", "", {}},
      {{"-port", "-1"}, -1, "", "", {}},
      {{"-port", "1", "-port", "2"}, 2, "", "", {}},
      // A value is taken from the next argument even when it looks like a flag.
      {{"-binDir", "-port"}, 8080, "-port", "", {}},
      {{"-binDir="}, 8080, "", "", {}},
      // Parsing stops at the first non-flag, at "-" alone, and after "--" (which is consumed).
      {{"-port", "1", "pos", "-cacheDir", "x"}, 1, "", "", {"pos", "-cacheDir", "x"}},
      {{"-", "-port", "3"}, 8080, "", "", {"-", "-port", "3"}},
      {{"--", "-port", "3"}, 8080, "", "", {"-port", "3"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto out = f.fs.Parse(c.args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(out.status, FlagSet::Status::kOk) << out.output;
    EXPECT_EQ(f.port, c.port);
    EXPECT_EQ(f.binDir, c.binDir);
    EXPECT_EQ(f.cacheDir, c.cacheDir);
    EXPECT_EQ(f.fs.Args(), c.rest);
  }
}

TEST(FlagParse, ErrorsComeWithTheUsageListing) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{"-foo"}, "flag provided but not defined: -foo"},
      {{"-port", "1", "--foo=1"}, "flag provided but not defined: -foo"},
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port="}, "invalid value \"\" for flag -port: parse error"},
      {{"-port", "99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"---port", "1"}, "bad flag syntax: ---port"},
      {{"-=1"}, "bad flag syntax: -=1"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto out = f.fs.Parse(c.args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(out.status, FlagSet::Status::kError);
    EXPECT_EQ(out.output, c.line + "\n" + kUsage);
  }
}

TEST(FlagParse, HelpPrintsTheListingOnly) {
  for (std::vector<std::string> args : {std::vector<std::string>{"-h"}, {"--help"}, {"-port", "1", "-help=x"}}) {
    Fixture f;
    auto out = f.fs.Parse(args);
    EXPECT_EQ(out.status, FlagSet::Status::kHelp);
    EXPECT_EQ(out.output, kUsage);
  }
}

TEST(FlagUsage, NonEmptyStringDefaultsAreQuoted) {
  std::string s;
  int64_t n;
  FlagSet fs("prog");
  fs.StringVar(&s, "dir", "a b", "where\nit goes");
  fs.IntVar(&n, "count", 0, "how many");
  EXPECT_EQ(fs.Usage(),
            "Usage of prog:\n"
            "  -count int\n    \thow many\n"
            "  -dir string\n    \twhere\n    \tit goes (default \"a b\")\n");
}

TEST(FlagParseInt, GoIntegerForms) {
  struct Case {
    const char* in;
    int64_t want;
    const char* err;
  };
  const Case cases[] = {
      {"0", 0, ""},
      {"-0", 0, ""},
      {"8080", 8080, ""},
      {"+8", 8, ""},
      {"-8", -8, ""},
      {"0x1f", 31, ""},
      {"0X1F", 31, ""},
      {"017", 15, ""},
      {"0o17", 15, ""},
      {"0b101", 5, ""},
      {"1_000", 1000, ""},
      {"0x_1f", 31, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", 0, "value out of range"},
      {"-9223372036854775809", 0, "value out of range"},
      {"", 0, "parse error"},
      {"-", 0, "parse error"},
      {"0x", 0, "parse error"},
      {"08", 0, "parse error"},
      {"12a", 0, "parse error"},
      {" 1", 0, "parse error"},
      {"_1", 0, "parse error"},
      {"1_", 0, "parse error"},
      {"1__0", 0, "parse error"},
  };
  for (const auto& c : cases) {
    int64_t got = -42;
    EXPECT_EQ(ParseInt(c.in, &got), c.err) << c.in;
    if (*c.err == '\0') {
      EXPECT_EQ(got, c.want) << c.in;
    }
  }
}

TEST(FlagQuote, EscapesLikeGo) {
  EXPECT_EQ(Quote("a\"b\\c\td\n"), R"("a\"b\\c\td\n")");
  EXPECT_EQ(Quote("\x01\x7f"), R"("\x01\x7f")");
  EXPECT_EQ(Quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(Quote("bad\xff\xc3"), R"("bad\xff\xc3")");
}

}  // namespace
}  // namespace quorv::flag
