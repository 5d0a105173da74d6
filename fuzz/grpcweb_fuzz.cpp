// Fuzz target: the gRPC-Web request-body decoder in both payload forms.
//
// Every input is fed to the binary frame splitter and to the text-form decoder (and its result to
// the splitter, as the translator does). Whatever they accept must re-encode to what they were
// given. The same bytes also drive a round trip: pieces encoded as separate padded base64 runs,
// with line breaks and an unpadded last run mixed in as clients send them, must decode to the
// pieces back to back. The status-message encoder of the trailer must give printable ASCII that
// decodes to the original text.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/util/base64.h"
#include "app/web/grpcweb_frame.h"

using namespace quorv;
namespace gw = quorv::web::grpcweb;

namespace {

void checkFrames(std::string_view body) {
  auto frames = gw::ParseFrames(body);
  if (!frames) {
    if (body.empty()) abort();  // an empty body is zero frames, not an error
    return;
  }
  std::string again;
  for (const auto& f : *frames) again += gw::EncodeFrame(f.flags, f.payload);
  if (again != body) abort();
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void checkPercent(std::string_view text) {
  std::string enc = gw::PercentEncode(text);
  std::string dec;
  for (size_t i = 0; i < enc.size(); ++i) {
    auto c = static_cast<unsigned char>(enc[i]);
    if (c < 0x20 || c > 0x7e) abort();
    if (c != '%') {
      dec += enc[i];
      continue;
    }
    if (i + 2 >= enc.size()) abort();
    int hi = hexValue(enc[i + 1]), lo = hexValue(enc[i + 2]);
    if (hi < 0 || lo < 0) abort();
    dec += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  if (dec != text) abort();
}

void roundTripText(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  std::string plain, body;
  while (fdp.remaining_bytes() > 0) {
    const auto n = fdp.ConsumeIntegralInRange<size_t>(0, 40);
    const bool lineBreak = fdp.ConsumeBool();
    std::string piece = fdp.ConsumeBytesAsString(n);
    plain += piece;
    std::string run = util::Base64StdEncode(piece);
    if (lineBreak && run.size() > 2) run.insert(run.size() / 2, "\r\n");
    // Only the last run may drop its padding; the decoder cannot see where an unpadded run ends.
    if (fdp.remaining_bytes() == 0 && lineBreak) {
      while (!run.empty() && run.back() == '=') run.pop_back();
    }
    body += run;
  }
  auto decoded = gw::DecodeText(body);
  if (!decoded || *decoded != plain) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  checkFrames(in);

  auto text = gw::DecodeText(in);
  if (text) {
    // Base64 never grows on decoding: four characters give at most three bytes.
    if (text->size() > in.size() / 4 * 3 + 3) abort();
    checkFrames(*text);
  }

  roundTripText(data, size);
  checkPercent(in);
  return 0;
}
