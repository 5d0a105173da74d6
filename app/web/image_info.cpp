#include "app/web/image_info.h"

#include "app/util/files.h"

namespace quorv::web {

void FillImageInfo(const task::taskManager::ListedImage& item, ::TaskImageInfo* info) {
  info->set_id(item.image->ID);
  info->set_path(item.image->Path);
  info->set_original_size(item.image->OriginalSize);
  info->set_compressed_size(item.compressedSize);
  if (item.score) info->set_score(*item.score);
  // Tool texts may hold any bytes; a string field that is not UTF-8 could not be sent at all.
  if (!item.lastError.empty()) info->set_error(util::MakeUtf8Valid(item.lastError));
  info->set_width(item.width);
  info->set_height(item.height);
  info->set_original_width(item.originalWidth);
  info->set_original_height(item.originalHeight);
}

void FillImageInfo(const task::TaskImage& image, bool locked, ::TaskImageInfo* info) {
  info->set_id(image.ID);
  info->set_path(image.Path);
  info->set_original_size(image.OriginalSize);
  if (!locked) return;
  if (!image.LastError.empty()) info->set_error(util::MakeUtf8Valid(image.LastError));
  info->set_original_width(image.OriginalWidth);
  info->set_original_height(image.OriginalHeight);
  if (!image.IsCompressed) return;
  info->set_compressed_size(image.CompressedSize);
  if (image.Score) info->set_score(*image.Score);
  info->set_width(image.ResultWidth);
  info->set_height(image.ResultHeight);
}

}  // namespace quorv::web
