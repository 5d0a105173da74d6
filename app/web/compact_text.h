// The compact one-line text form of a protocol-buffer message, used in the RPC handlers'
// diagnostic lines: each set field as its schema name, a colon and its value, followed by a space;
// repeated fields once per element; sub-messages in angle brackets ("options:<format:\"webp_lossy\" > ").
// Strings are double-quoted with \n, \r, \t, \" and \\ escaped and every other byte outside
// printable ASCII as a three-digit octal escape.
#pragma once

#include <string>

#include <google/protobuf/message.h>

namespace quorv::web {

std::string CompactText(const google::protobuf::Message& m);

}  // namespace quorv::web
