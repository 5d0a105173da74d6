/*
 * Pins down the lexical path helpers, the two base64 alphabets with their decoder's rejections,
 * and the point where CacheName stops giving base64 of a path and gives a SHA-256 name instead.
 * Each check compares against a literal.
 */
#include "app/util/path.h"

#include <gtest/gtest.h>

#include "app/util/base64.h"
#include "app/util/cache_name.h"

namespace quorv::util {
namespace {

TEST(Path, Clean) {
  // '/../x' gives '/x' because '..' at the root is dropped. '../../x' stays as it is because a
  // relative path has nothing before it to remove. 'a/..' empties to '' and so cleans to '.'.
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},           {"/", "/"},          {"a//b/./c/", "a/b/c"}, {"/a/b/../c", "/a/c"},
      {"/../x", "/x"},     {"../../x", "../../x"}, {"a/..", "."},      {"/a/b/", "/a/b"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(Path, JoinDirBaseExt) {
  EXPECT_EQ(JoinPath("/out/", "x.jpg"), "/out/x.jpg");
  EXPECT_EQ(JoinPath({"", "a", "", "b"}), "a/b");
  EXPECT_EQ(JoinPath({"", ""}), "");
  // Join then clean: '/cache/../backup' loses '/cache', so a later element can climb out of an
  // earlier one.
  EXPECT_EQ(JoinPath("/cache", "../backup"), "/backup");
  EXPECT_EQ(DirPath("/a/b/x.jpg"), "/a/b");
  EXPECT_EQ(DirPath("x.jpg"), ".");
  EXPECT_EQ(DirPath("/x.jpg"), "/");
  EXPECT_EQ(BasePath("/a/b/x.jpg"), "x.jpg");
  EXPECT_EQ(BasePath("/a/b/"), "b");
  EXPECT_EQ(BasePath(""), ".");
  // Only the last element counts, so the dot in 'a.d' is ignored, and case is kept as given.
  EXPECT_EQ(ExtPath("/a.d/x.JPG"), ".JPG");
  EXPECT_EQ(ExtPath("/a.d/x"), "");
  EXPECT_EQ(ExtPath("/a/.hidden"), ".hidden");
}

TEST(Base64, RoundTripAndAlphabets) {
  EXPECT_EQ(Base64StdEncode(""), "");
  EXPECT_EQ(Base64StdEncode("f"), "Zg==");
  EXPECT_EQ(Base64StdEncode("fo"), "Zm8=");
  EXPECT_EQ(Base64StdEncode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(Base64StdEncode("\xfb\xff"), "+/8=");
  EXPECT_EQ(Base64URLEncode("\xfb\xff"), "-_8=");
  EXPECT_EQ(Base64StdDecode("Zm9v\nYmFy", "\n"), "foobar");
  EXPECT_EQ(Base64StdDecode("Zg=="), "f");
  // Decoding fails on a missing pad, on '=' before the end and on a character outside the
  // alphabet.
  EXPECT_FALSE(Base64StdDecode("Zg="));
  EXPECT_FALSE(Base64StdDecode("Z=g="));
  EXPECT_FALSE(Base64StdDecode("Zm9*"));
  // A path of 189 bytes gives 252 characters, 190 bytes give 256.
  EXPECT_EQ(Base64URLEncode(std::string(189, 'a')).size(), 252u);
  // Base64 gives 4 characters for each started group of 3 bytes: 189 bytes are 63 groups, so 252
  // characters, and 190 bytes need 64 groups, so 256.
  EXPECT_EQ(Base64URLEncode(std::string(190, 'a')).size(), 256u);
}

TEST(CacheName, Base64WhileItFitsThenADigest) {
  EXPECT_EQ(CacheName("/p/x.jpg"), "L3AveC5qcGc=");
  EXPECT_EQ(CacheName(std::string(189, 'a')), Base64URLEncode(std::string(189, 'a')));
  // From 190 bytes on: the SHA-256 of the path, as `sha256sum` prints it.
  EXPECT_EQ(CacheName(std::string(190, 'a')), "sha256-09b87c3c7e387732895ac44d51e37540e8a11da7563c719cd81d348d92c96b47");
  EXPECT_NE(CacheName(std::string(190, 'a')), CacheName(std::string(190, 'b')));
  EXPECT_EQ(CacheName(std::string(300, 'b')), CacheName(std::string(300, 'b')));
}

}  // namespace
}  // namespace quorv::util
