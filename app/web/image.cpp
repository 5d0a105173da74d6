// The image route: parses the identifier, finds the task image, and answers the picture that the
// kind names as a static file (or, asked with "?render=png", as a PNG rendering); the placeholder
// stands in for a thumbnail that cannot be made.
#include "app/web/image.h"

#include <charconv>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "app/log.h"
#include "app/task/manager.h"
#include "app/web/assets.h"
#include "app/web/image_kind.h"
#include "app/web/render.h"
#include "app/web/static_file.h"

namespace quorv::web {
namespace {

// Unsigned decimal digits only: no sign, no spaces, within 64 bits.
std::optional<uint64_t> parseID(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
  }
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

void Image(Context& c) {
  // The user's pictures are for the back-end's own page: no page of another site may show them.
  c.Res.set_header("Cross-Origin-Resource-Policy", "same-origin");
  const std::string type = c.Param("type");
  const auto id = parseID(c.Param("id"));
  if (!id) return c.NotFoundWithError("image not found");
  log::Info(fmt::format("image: {} {}", type, *id));

  auto image = task::Manager().GetImage(*id);
  if (image == nullptr) return c.NotFoundWithError("image not found");

  if (type == "original" || type == "compressed") {
    // Read under the image's lock so that a running compression is waited for; released before
    // the file goes out.
    bool compressed = false;
    std::string path;
    {
      std::scoped_lock lock(image->Mutex());
      compressed = image->IsCompressed;
      path = type == "original" ? image->OriginalImagePath() : image->CompressedImagePath();
    }
    if (type == "compressed" && !compressed) return c.NotFoundWithError("image not compressed");
    // "?render=png" asks for the picture as PNG, for what the browser cannot decode itself.
    // Rendered with no lock held, like a file being served.
    if (c.Req.has_param("render")) {
      if (c.Req.get_param_value("render") != "png") return c.NotFoundWithError("unknown rendering");
      return ServeRendering(c, path);
    }
    return ServeFile(c, path, IsKnownImage);
  }

  if (type == "thumbnail") {
    // Takes the locks it needs itself; a thumbnail already made is handed out without waiting.
    auto thumb = image->ThumbnailImagePath();
    if (thumb) return ServeFile(c, *thumb, IsKnownImage);
    std::string original;
    {
      std::scoped_lock lock(image->Mutex());
      original = image->OriginalImagePath();
    }
    log::Warn(fmt::format("thumbnail {} {}", log::Quote(original), thumb.error().Text()));
    auto placeholder = FSByte(false, "/no-thumbnail.png");
    // Cannot happen with the built-in table; the router answers 500 if it ever does.
    if (!placeholder) throw std::runtime_error(placeholder.error().Text());
    c.Res.status = 200;
    c.Res.set_content(*placeholder, "image/png");
    return;
  }

  c.NotFoundWithError("unknown image type");
}

}  // namespace quorv::web
