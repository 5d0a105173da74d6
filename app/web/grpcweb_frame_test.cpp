#include "app/web/grpcweb_frame.h"

#include <gtest/gtest.h>

namespace quorv::web::grpcweb {
namespace {

using namespace std::string_literals;

TEST(GrpcWebFrame, EncodeHasFlagAndBigEndianLength) {
  EXPECT_EQ(EncodeFrame(0x00, ""), "\0\0\0\0\0"s);
  EXPECT_EQ(EncodeFrame(0x80, "ab"), "\x80\0\0\0\x02"s "ab");
  const std::string big(0x010203, 'x');
  EXPECT_EQ(EncodeFrame(0x00, big).substr(0, 5), "\0\x00\x01\x02\x03"s);
}

TEST(GrpcWebFrame, ParseSplitsFramesAndRejectsCutOnes) {
  auto frames = ParseFrames(EncodeFrame(0, "one") + EncodeFrame(0, "") + EncodeFrame(0x80, "t"));
  ASSERT_TRUE(frames) << frames.error().Text();
  ASSERT_EQ(frames->size(), 3u);
  EXPECT_EQ((*frames)[0].payload, "one");
  EXPECT_EQ((*frames)[1].payload, "");
  EXPECT_EQ((*frames)[2].flags, 0x80);
  EXPECT_EQ((*frames)[2].payload, "t");

  auto none = ParseFrames("");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  const std::string whole = EncodeFrame(0, "payload");
  for (size_t cut : {1u, 4u, 5u, 11u}) {
    EXPECT_FALSE(ParseFrames(whole.substr(0, cut))) << "cut at " << cut;
  }
  // A length far beyond the body must not be trusted.
  EXPECT_FALSE(ParseFrames("\0\xff\xff\xff\xffshort"s));
}

TEST(GrpcWebText, DecodesOneOrSeveralPaddedRuns) {
  const std::string a = EncodeFrame(0, "x");    // 6 bytes: "AAAAAAF4" needs no padding
  const std::string b = EncodeFrame(0, "hi!");  // 8 bytes: one "=" of padding
  const std::string c = EncodeFrame(0, "yz");   // 7 bytes: two "=" of padding
  struct Case {
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"AAAAAAF4", a},
      {"AAAAAANoaSE=", b},
      {"AAAAAAJ5eg==", c},
      // Runs back to back, each padded on its own (as clients that encode frame by frame send them).
      {"AAAAAANoaSE=AAAAAAJ5eg==", b + c},
      {"AAAAAAJ5eg==AAAAAANoaSE=AAAAAAF4", c + b + a},
      // A last run without its padding, and line breaks, are tolerated.
      {"AAAAAAJ5eg==AAAAAANoaSE", c + b},
      {"AAAA\r\nAAF4\n", a},
  };
  for (const auto& t : cases) {
    auto got = DecodeText(t.body);
    ASSERT_TRUE(got) << t.body << ": " << got.error().Text();
    EXPECT_EQ(*got, t.want) << t.body;
  }
  for (const char* bad : {"A", "AAAAA", "AA=A", "A===", "=AAA", "AAAA!AAA", "AAAAAAJ5eg==A"}) {
    EXPECT_FALSE(DecodeText(bad)) << bad;
  }
}

TEST(GrpcWebTrailer, StatusMessageAndMetadataLines) {
  EXPECT_EQ(EncodeTrailer(0, ""), EncodeFrame(0x80, "grpc-status: 0\r\n"));
  EXPECT_EQ(EncodeTrailer(2, "open /x: 100% gone\n", {{"k", "v"}}),
            EncodeFrame(0x80, "grpc-status: 2\r\ngrpc-message: open /x: 100%25 gone%0A\r\nk: v\r\n"));
}

TEST(GrpcWebTrailer, PercentEncodingKeepsPrintableAscii) {
  EXPECT_EQ(PercentEncode("plain text ~!"), "plain text ~!");
  EXPECT_EQ(PercentEncode("caf\xc3\xa9 \x7f%"), "caf%C3%A9 %7F%25");
}

}  // namespace
}  // namespace quorv::web::grpcweb
