/*
 * Drives the process-wide store through FSByte and Assets, checking it against the PNG file in the
 * source tree. Small private stores check concurrent first use, reads from disk, and directories
 * whose listing is present, empty or absent. The names tried show that lookup depends only on the
 * lexically cleaned name.
 */
#include "app/web/assets.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

namespace quorv::web {
namespace {

std::string ReadSourceFile(const std::string& rel) {
  const char* src = std::getenv("QUORV_SOURCE_DIR");
  // The source root comes from QUORV_SOURCE_DIR, or '../..' when it is unset. A file that cannot
  // be opened gives an empty string, which the caller's ASSERT catches.
  std::ifstream in(std::string(src ? src : "../..") + "/" + rel, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

uint32_t BigEndian32(std::string_view b) {
  // Each byte goes through uint8_t first so a byte above 0x7f is not sign-extended; the bytes 00
  // 00 00 CD give 205.
  return (uint32_t(uint8_t(b[0])) << 24) | (uint32_t(uint8_t(b[1])) << 16) | (uint32_t(uint8_t(b[2])) << 8) |
         uint32_t(uint8_t(b[3]));
}

TEST(FSByte, NamesThatCleanToThePlaceholderGiveItsBytes) {
  const std::string want = ReadSourceFile("app/web/assets/no-thumbnail.png");
  ASSERT_FALSE(want.empty());
  // '/../' at the root is dropped and the trailing slash removed, so every name here cleans to
  // '/no-thumbnail.png'.
  for (const char* name : {"/no-thumbnail.png", "//no-thumbnail.png", "/x/../no-thumbnail.png", "/./no-thumbnail.png",
                           "/../no-thumbnail.png", "/no-thumbnail.png/", "///x/y/../../no-thumbnail.png"}) {
    auto got = FSByte(false, name);
    ASSERT_TRUE(got.has_value()) << name << ": " << got.error().Text();
    EXPECT_EQ(*got, want) << name;
  }
}

TEST(FSByte, OtherNamesDoNotExist) {
  // Relative names keep no leading slash when cleaned, the match is case-sensitive, and '' cleans
  // to '.', so none of these finds the key.
  for (const char* name : {"no-thumbnail.png", "./no-thumbnail.png", "/No-Thumbnail.png", "/no-thumbnail.png.gz",
                           "/assets/no-thumbnail.png", "", "x"}) {
    auto got = FSByte(false, name);
    ASSERT_FALSE(got.has_value()) << name;
    EXPECT_TRUE(got.error().Is(ErrAssetNotExist)) << name;
    EXPECT_EQ(got.error().Text(), "file does not exist");
  }
}

TEST(FSByte, PlaceholderIsA205SquarePalettePNG) {
  auto png = FSByte(false, "/no-thumbnail.png");
  ASSERT_TRUE(png.has_value());
  // A PNG opens with an 8-byte signature and then the IHDR chunk: length, then type at 12, width
  // at 16, height at 20, then bit depth and colour type. 33 bytes cover that chunk together with
  // its CRC.
  ASSERT_GT(png->size(), 33u);
  EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(png->substr(12, 4), "IHDR");
  EXPECT_EQ(BigEndian32(png->substr(16, 4)), 205u);
  EXPECT_EQ(BigEndian32(png->substr(20, 4)), 205u);
  EXPECT_EQ((*png)[24], 8);  // bit depth
  EXPECT_EQ((*png)[25], 3);  // palette colour
}

TEST(FSByte, ConcurrentFirstUsesAllGetTheWholeContent) {
  const std::string_view content = "some asset bytes";
  AssetStore store({{"/a", "a", "a", 1, content, false}}, {});
  std::vector<std::string> got(8);
  std::vector<std::thread> ts;
  for (auto& g : got) ts.emplace_back([&] { g = store.FSByte(false, "/a").value_or("failed"); });
  for (auto& t : ts) t.join();
  for (const auto& g : got) EXPECT_EQ(g, content);
}

TEST(FSByte, LocalReadsTheFileOnDisk) {
  const std::string dir = ::testing::TempDir() + "/assets_local";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/a.txt") << "from disk";
  AssetStore store({{"/a.txt", "a.txt", dir + "/a.txt", 1, "built in", false},
                    {"/gone", "gone", dir + "/missing", 1, "built in", false}},
                   {});
  EXPECT_EQ(store.FSByte(true, "/a.txt").value_or(""), "from disk");
  EXPECT_EQ(store.FSByte(false, "/a.txt").value_or(""), "built in");
  auto gone = store.FSByte(true, "/gone");
  ASSERT_FALSE(gone.has_value());
  EXPECT_NE(gone.error().Text().find("no such file or directory"), std::string::npos) << gone.error().Text();
  // A relative name finds no record, so it fails with ErrAssetNotExist before any disk read.
  EXPECT_TRUE(store.FSByte(true, "a.txt").error().Is(ErrAssetNotExist));
}

TEST(AssetFile, ReadsAndSeeksOverTheContent) {
  auto f = Assets().Open("/no-thumbnail.png");
  ASSERT_TRUE(f.has_value());
  const auto info = (*f)->Stat();
  EXPECT_EQ(info.Name, "no-thumbnail.png");
  EXPECT_EQ(info.Size, static_cast<int64_t>(FSByte(false, "/no-thumbnail.png")->size()));
  EXPECT_EQ(info.ModTime, 1557380760);
  EXPECT_EQ(info.Mode, 0u);
  EXPECT_FALSE(info.IsDir);

  char buf[4];
  ASSERT_EQ((*f)->Read(buf, 4).value_or(0), 4u);
  EXPECT_EQ(std::string(buf, 4), "\x89PNG");
  // From Size - 4 the last four bytes are read, which leaves the position at Size, so the next
  // Read fails with EOF.
  EXPECT_EQ((*f)->Seek(-4, SEEK_END).value_or(-1), info.Size - 4);
  ASSERT_EQ((*f)->Read(buf, sizeof buf).value_or(0), 4u);
  EXPECT_EQ(BigEndian32(std::string_view(buf, 4)), 0xAE426082u);  // CRC of IEND
  auto end = (*f)->Read(buf, sizeof buf);
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().Is(ErrAssetEOF));
  // After EOF the position is still Size, so -2 from the current position gives Size - 2.
  EXPECT_EQ((*f)->Seek(-2, SEEK_CUR).value_or(-1), info.Size - 2);
  EXPECT_FALSE((*f)->Seek(-1, SEEK_SET).has_value());
  EXPECT_FALSE((*f)->Seek(0, 42).has_value());
  EXPECT_FALSE((*f)->Readdir(0).has_value());
  EXPECT_EQ((*f)->Readdir(0).error().Text(), " escFile.Readdir: 'no-thumbnail.png' is not directory");
}

TEST(AssetFile, ReaddirListsTheDirectoryRecord) {
  auto root = Assets().Open("/");
  ASSERT_TRUE(root.has_value());
  EXPECT_TRUE((*root)->Stat().IsDir);
  EXPECT_EQ((*root)->Stat().Name, "/");
  // -1 and 0 mean all entries, 1 takes one, and 5 is capped at the single entry.
  for (int count : {-1, 0, 1, 5}) {
    auto list = (*root)->Readdir(count);
    ASSERT_TRUE(list.has_value()) << count;
    ASSERT_EQ(list->size(), 1u) << count;
    EXPECT_EQ(list->front().Name, "no-thumbnail.png");
  }
}

TEST(AssetFile, ReaddirOfDirectoriesWithoutOrWithEmptyListing) {
  AssetStore store({{"/d", "d", "src/d", 0, {}, true},
                    {"/e", "e", "src/e", 0, {}, true},
                    {"/e/f", "f", "src/e/f", 0, "x", false}},
                   {{"src/d", {}}, {"src/e", {"/e/f", "/e/missing"}}});
  auto d = store.Open("/d");
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE((*d)->Readdir(1).error().Is(ErrAssetEOF));
  // The fallback holds one element, so a size of 0 proves that an empty list came back rather than
  // an error.
  EXPECT_EQ((*d)->Readdir(0).value_or(std::vector<util::FileInfo>{{}}).size(), 0u);

  auto e = store.Open("/e");
  ASSERT_TRUE(e.has_value());
  // '/e/missing' has no record and was skipped when the store was built.
  EXPECT_EQ((*e)->Readdir(0).value().size(), 1u);

  AssetStore noListing({{"/", "/", "src", 0, {}, true}}, {});
  auto r = noListing.Open("/");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)->Readdir(0).error().Text(),
            " escFile.Readdir: '/' is directory, but we have no info about content of this dir, local=src");
}

}  // namespace
}  // namespace quorv::web
