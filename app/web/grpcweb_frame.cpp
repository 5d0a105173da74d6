// gRPC-Web frames, trailers and the base64 text form.
#include "app/web/grpcweb_frame.h"

#include <fmt/format.h>

#include "app/util/base64.h"

namespace quorv::web::grpcweb {
namespace {

// Shared by both truncation checks in ParseFrames, whether a header or a payload is cut.
const Error errorTruncatedFrame = Error::New("grpc-web: request body ends inside a frame");
const Error errorBadBase64 = Error::New("grpc-web: malformed base64 request body");

}  // namespace

std::string EncodeFrame(uint8_t flags, std::string_view payload) {
  const auto n = static_cast<uint32_t>(payload.size());
  std::string out;
  out.reserve(kFrameHeaderSize + payload.size());
  out += static_cast<char>(flags);
  out += static_cast<char>(n >> 24 & 0xff);
  out += static_cast<char>(n >> 16 & 0xff);
  out += static_cast<char>(n >> 8 & 0xff);
  out += static_cast<char>(n & 0xff);
  out += payload;
  return out;
}

Result<std::vector<Frame>> ParseFrames(std::string_view body) {
  std::vector<Frame> frames;
  size_t pos = 0;
  while (pos < body.size()) {
    // Fewer than five bytes left means a cut header; the 12-byte frame of "payload" cut at 4 bytes
    // fails here.
    if (body.size() - pos < kFrameHeaderSize) return Fail(errorTruncatedFrame);
    auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(body[pos + k])); };
    const uint32_t n = b(1) << 24 | b(2) << 16 | b(3) << 8 | b(4);
    // Subtracting instead of adding keeps a length such as 0xffffffff from overflowing past the
    // check; it fails here.
    if (body.size() - pos - kFrameHeaderSize < n) return Fail(errorTruncatedFrame);
    frames.push_back(Frame{static_cast<uint8_t>(b(0)), std::string(body.substr(pos + kFrameHeaderSize, n))});
    // After the last whole frame pos equals the body's size and the loop ends; an empty payload
    // still moves on by the header's five bytes.
    pos += kFrameHeaderSize + n;
  }
  return frames;
}

Result<std::string> DecodeText(std::string_view body) {
  std::string clean;
  clean.reserve(body.size());
  for (char c : body) {
    if (c != '\r' && c != '\n') clean += c;
  }
  // A padded quantum closes a run; the decoder of the util package takes one run at a time.
  std::string out;
  size_t runStart = 0;
  // Steps one 4-character quantum at a time; a run ends at the first quantum holding '=' or at the
  // end, so "AAAAAANoaSE=AAAAAAJ5eg==" decodes as two runs of 12.
  for (size_t i = 0; i < clean.size(); i += 4) {
    const size_t end = std::min(i + 4, clean.size());
    const bool padded = std::string_view(clean).substr(i, end - i).find('=') != std::string_view::npos;
    // Unpadded quanta before the end stay in the current run instead of being decoded alone.
    if (!padded && end != clean.size()) continue;
    std::string run = clean.substr(runStart, end - runStart);
    if (!padded) {
      // Last run without padding: 2 or 3 characters left over are a valid short quantum.
      const size_t rest = run.size() % 4;
      // "AAAAAAJ5eg==A" leaves a last run "A" with rest 1, which no quantum can hold;
      // "AAAAAANoaSE" has rest 3 and gets one '='.
      if (rest == 1) return Fail(errorBadBase64);
      if (rest != 0) run.append(4 - rest, '=');
    }
    auto decoded = util::Base64StdDecode(run);
    if (!decoded) return Fail(errorBadBase64);
    out += *decoded;
    runStart = end;
  }
  return out;
}

std::string PercentEncode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Comparing unsigned puts UTF-8 bytes such as 0xC3 above 0x7e, so they are escaped.
    if (c < 0x20 || c > 0x7e || c == '%') {
      out += fmt::format("%{:02X}", c);
    } else {
      out += ch;
    }
  }
  return out;
}

std::string EncodeTrailer(int code, std::string_view message,
                          const std::vector<std::pair<std::string, std::string>>& metadata) {
  std::string block = fmt::format("grpc-status: {}\r\n", code);
  // An empty message leaves the line out, so a plain OK trailer is just "grpc-status: 0\r\n".
  if (!message.empty()) block += fmt::format("grpc-message: {}\r\n", PercentEncode(message));
  for (const auto& [k, v] : metadata) block += fmt::format("{}: {}\r\n", k, v);
  return EncodeFrame(kFlagTrailer, block);
}

}  // namespace quorv::web::grpcweb
