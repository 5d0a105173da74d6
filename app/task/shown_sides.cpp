#include "app/task/shown_sides.h"

#include "app/util/img/format.h"
#include "app/util/img/orientation.h"

namespace quorv::task {

std::pair<int64_t, int64_t> ShownSides(const std::string& path) {
  if (path.empty()) return {0, 0};
  img::ImageMeta meta;
  auto config = img::readDecodeConfig(path, &meta);
  if (!config) return {0, 0};
  if (img::OrientationSwapsSides(img::ShownOrientation(meta))) return {config->Height, config->Width};
  return {config->Width, config->Height};
}

}  // namespace quorv::task
