// The gRPC-Web wire format: length-prefixed frames (one flag byte, a 4-byte big-endian length,
// the payload), the trailer frame that carries the call's status, and the base64 text form in
// which every frame may travel as its own padded run.
//
// Pure functions on byte strings; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/error.h"

namespace quorv::web::grpcweb {

inline constexpr uint8_t kFlagMessage = 0x00;
inline constexpr uint8_t kFlagTrailer = 0x80;
inline constexpr size_t kFrameHeaderSize = 5;

// Content types of the two payload forms, as answered.
inline constexpr std::string_view kContentTypeBinary = "application/grpc-web+proto";
inline constexpr std::string_view kContentTypeText = "application/grpc-web-text+proto";

struct Frame {
  uint8_t flags = 0;
  std::string payload;
};

// One frame: flag byte, payload length as 4 bytes big-endian, payload.
std::string EncodeFrame(uint8_t flags, std::string_view payload);

// Splits a binary request body into its frames. A body cut inside a frame header or payload is an
// error; an empty body has no frames.
Result<std::vector<Frame>> ParseFrames(std::string_view body);

// Decodes a text-form body: padded standard base64, possibly several padded runs back to back (a
// client may encode each frame on its own); the last run may come without padding. Line breaks
// are ignored.
Result<std::string> DecodeText(std::string_view body);

// The trailer frame of a call: "grpc-status: <code>", "grpc-message: <percent-encoded text>" when
// the text is not empty, then any further trailing metadata, each line ending in CR LF.
std::string EncodeTrailer(int code, std::string_view message,
                          const std::vector<std::pair<std::string, std::string>>& metadata = {});

// gRPC's percent-encoding of a status message: every byte outside printable ASCII, and '%'
// itself, becomes "%XX" in upper-case hexadecimal.
std::string PercentEncode(std::string_view text);

}  // namespace quorv::web::grpcweb
