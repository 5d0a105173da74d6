/*
 * Each case pairs a message with its expected compact text. The cases cover field order, repeated
 * and zero elements, set-but-empty and repeated sub-messages, enum names, the empty message and
 * string escapes.
 */
#include "app/web/compact_text.h"

#include <gtest/gtest.h>

#include "app/web/rpcpb/rpc.pb.h"

namespace quorv::web {
namespace {

TEST(CompactText, SetFieldsInOrderEachFollowedByASpace) {
  ::CompressRequest absent;
  absent.add_ids(3);
  absent.add_ids(1);

  ::CompressRequest emptyOptions;
  // Only touching options marks it as set, so it prints as 'options:<> '.
  emptyOptions.mutable_options();

  ::CompressRequest full;
  // The largest uint64 is printed in full, as unsigned.
  full.add_ids(18446744073709551615u);
  full.mutable_options()->set_output_dir("/out dir");
  full.mutable_options()->set_format("webp_lossy");
  full.mutable_options()->set_targetsize(50000);
  full.mutable_options()->set_targetwidth(800);

  ::IdsRequest ids;
  ids.add_ids(0);  // a repeated element is written even at its zero value
  ids.add_ids(7);

  ::IncludeProgressResponse nested;
  nested.set_done(true);
  nested.add_images()->set_id(1);
  nested.add_images()->set_path("/a");

  ::CompressProgressResponse ev;
  ev.set_status(::CompressProgressResponse::FAILED);

  const struct {
    const google::protobuf::Message* m;
    const char* want;
  } cases[] = {
      {&absent, "ids:3 ids:1 "},
      {&emptyOptions, "options:<> "},
      {&full,
       "ids:18446744073709551615 options:<output_dir:\"/out dir\" format:\"webp_lossy\" targetSize:50000 "
       "targetWidth:800 > "},
      {&ids, "ids:0 ids:7 "},
      {&nested, "done:true images:<id:1 > images:<path:\"/a\" > "},
      {&ev, "status:FAILED "},
      {&::IdsRequest::default_instance(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CompactText(*c.m), c.want);
}

TEST(CompactText, StringsAreQuotedWithEscapes) {
  ::CompressSyncRequest r;
  r.set_path("a\"b\\c\nd\te\r\x01 \xc3\xa9'");
  // Printable ASCII, such as the space and the single quote, passes through unchanged. 0x01 and
  // the two bytes of the accented letter become octal escapes.
  EXPECT_EQ(CompactText(r), R"(path:"a\"b\\c\nd\te\r\001 \303\251'" )");
}

}  // namespace
}  // namespace quorv::web
