// What the image route agrees to send: a picture of a kind this service works with, judged by the
// file's own bytes, not its name. An image's path may lead anywhere (a link named "steal.jpg" to a
// file of secrets, say); a file that is no such picture is not sent, whatever it is called.
#pragma once

namespace quorv::web {

// Whether the open file `fd` starts as a JPEG, PNG, GIF, WebP, HEIC, AVIF or JPEG XL picture.
// Reads with pread, so the file's offset is left alone.
bool IsKnownImage(int fd);

}  // namespace quorv::web
