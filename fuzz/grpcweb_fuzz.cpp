// Fuzz target: the gRPC-Web dispatcher and its request-body decoder in both payload forms.
//
// Every input is a request to the dispatcher, served from a table of methods of this target's own
// (unary ones that succeed or fail with text from the request, a stream that writes and posts
// messages and waits between them): whatever the body, the answer must be well-formed gRPC-Web in
// the request's form, chunk by chunk, ending in exactly one trailer with a status the dispatcher
// can give, and with messages only where a call succeeded. Every input is also fed to the binary
// frame splitter and to the text-form decoder (and its result to the splitter, as the dispatcher
// does). Whatever they accept must re-encode to what they were
// given. The same bytes also drive a round trip: pieces encoded as separate padded base64 runs,
// with line breaks and an unpadded last run mixed in as clients send them, must decode to the
// pieces back to back. The status-message encoder of the trailer must give printable ASCII that
// decodes to the original text.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/util/base64.h"
#include "app/web/grpcweb.h"
#include "app/web/grpcweb_frame.h"
#include "app/web/rpcpb/rpc.pb.h"

using namespace quorv;
namespace rpc = quorv::web::rpc;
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

rpc::Status Succeed(const ::IdsRequest& req, ::SuccessResponse& res) {
  res.set_success(req.ids_size() > 0);
  return {};
}

rpc::Status Fail(const ::CompressSyncRequest& req, ::CompressSyncResponse&) { return {rpc::kUnknown, req.path()}; }

rpc::Status Stream(const ::IncludeRequest& req, rpc::StreamWriter<::IncludeProgressResponse>& out) {
  ::IncludeProgressResponse msg;
  for (const auto& p : req.paths()) {
    msg.set_sample_name(p);
    if (p.size() % 2 == 0) {
      out.Post(msg);
    } else {
      (void)out.Send(msg);
    }
    if (!out.Wait(rpc::Clock::now())) break;
  }
  return {};
}

const rpc::MethodTable& Methods() {
  static const rpc::MethodTable table = {
      {"/T/Succeed", rpc::Unary(&Succeed)},
      {"/T/Fail", rpc::Unary(&Fail)},
      {"/T/Stream", rpc::ServerStreaming(&Stream)},
  };
  return table;
}

// A client that reads everything, and leaves after a number of waits.
class Recorder final : public web::grpcweb::Transport {
 public:
  explicit Recorder(int waits) : waits_(waits) {}
  bool WriteChunk(std::initializer_list<std::string_view> parts) override {
    std::string chunk;
    for (auto p : parts) chunk += p;
    if (chunk.empty()) abort();  // an empty chunk would end the chunked body
    chunks.push_back(std::move(chunk));
    return true;
  }
  Event Wait(int, int) override { return waits_-- > 0 ? Event::kTimeout : Event::kGone; }
  std::vector<std::string> chunks;

 private:
  int waits_;
};

// The frames of an answer; each text-form chunk must be whole base64 runs of its own.
std::vector<gw::Frame> answerFrames(const std::vector<std::string>& chunks, bool text) {
  std::string bytes;
  for (const auto& c : chunks) {
    if (!text) {
      bytes += c;
      continue;
    }
    if (c.size() % 4 != 0) abort();
    auto d = gw::DecodeText(c);
    if (!d) abort();
    bytes += *d;
  }
  auto frames = gw::ParseFrames(bytes);
  if (!frames || frames->empty()) abort();
  return std::move(*frames);
}

int trailerStatus(const gw::Frame& f) {
  if (f.flags != gw::kFlagTrailer || !f.payload.starts_with("grpc-status: ")) abort();
  return std::atoi(f.payload.c_str() + 13);
}

void checkDispatch(const uint8_t* data, size_t size) {
  if (size < 2) return;
  static const web::Dispatcher dispatcher(Methods());
  static const char* const paths[] = {"/T/Succeed", "/T/Fail", "/T/Stream", "/T/None"};
  const char* path = paths[data[0] & 3];
  const bool text = data[0] & 4;
  const int waits = data[1] & 7;
  const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
  auto call = dispatcher.Plan(path, text ? "application/grpc-web-text" : "application/grpc-web", body);

  std::vector<std::string> chunks;
  if (auto whole = dispatcher.AnswerWhole(call)) {
    chunks.push_back(std::move(*whole));
  } else {
    Recorder client(waits);
    const bool finished = dispatcher.AnswerStreamed(call, client);
    chunks = std::move(client.chunks);
    if (!finished) {
      // Gone before the trailer: whatever was written is whole messages only.
      if (chunks.empty()) return;
      for (const auto& f : answerFrames(chunks, text)) {
        if (f.flags != gw::kFlagMessage) abort();
      }
      return;
    }
  }
  const auto frames = answerFrames(chunks, text);
  const int code = trailerStatus(frames.back());
  if (code != call.status.code) abort();
  for (size_t i = 0; i + 1 < frames.size(); ++i) {
    if (frames[i].flags != gw::kFlagMessage) abort();
  }
  switch (code) {
    case rpc::kOk:
      if (call.refused) abort();
      if (std::string_view(path) != "/T/Stream" && frames.size() != 2) abort();
      break;
    case rpc::kUnknown:
      if (std::string_view(path) != "/T/Fail") abort();
      [[fallthrough]];
    case rpc::kInternal:
    case rpc::kResourceExhausted:
    case rpc::kUnimplemented:
      if (frames.size() != 1) abort();
      break;
    default:
      abort();
  }
  if (code == rpc::kUnimplemented && std::string_view(path) != "/T/None") abort();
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
  checkDispatch(data, size);
  checkPercent(in);
  return 0;
}
