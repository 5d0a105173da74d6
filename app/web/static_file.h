// The static-file answer of the HTTP router: a file from disk with its content type (by extension,
// else detected from its first 512 bytes), Last-Modified with conditional requests answered 304,
// and byte ranges answered 206. A file that cannot be opened gets a plain-text 404, 403 or 500.
//
// The file is opened when the answer is made and streamed from that open file as httplib sends the
// body, so a file replaced meanwhile is sent whole as it was, and a large file is never held in
// memory. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/web/router.h"

namespace quorv::web {

// Answers the routed request with the file at `path`. With `accept`, the open file is sent only
// when accept(fd) holds (it reads with pread); otherwise the answer is 404 with the error text
// "not an image". The check and the answer use the same open file, so the file cannot be swapped
// in between.
void ServeFile(Context& c, const std::string& path, bool (*accept)(int fd) = nullptr);

// The content type of the JPEG, PNG, GIF, WebP, AVIF, JPEG XL, HEIC and HEIF extensions (any letter
// case); "" for others.
std::string ContentTypeByExtension(std::string_view path);

// The content type that the leading bytes (at most 512 are looked at) show: the common image
// signatures (AVIF, HEIC and HEIF by the brands of their ftyp box, JPEG XL bare or in its
// container among them), document and archive signatures, else "text/plain; charset=utf-8" for bytes without control
// characters, else "application/octet-stream".
std::string DetectContentType(std::string_view head);

// The plain-text answer to a file that cannot be opened, by its errno: 404 "404 page not found"
// when it does not exist, 403 "403 Forbidden" when access is denied, else 500.
void AnswerOpenError(httplib::Response& res, int err);

// Whether a conditional request finds the client's copy of a file of this modification time
// current (If-Modified-Since at or after it, and no If-None-Match).
bool NotModified(const httplib::Request& req, int64_t mtime);

// An HTTP date ("Mon, 02 Jan 2006 15:04:05 GMT") and its parse, which also takes the two obsolete
// forms (RFC 850 and asctime).
std::string HTTPDate(int64_t unixSeconds);
std::optional<int64_t> ParseHTTPDate(std::string_view text);

}  // namespace quorv::web
