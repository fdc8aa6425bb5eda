// The screening verdict on one photo, as the tagging step consumes it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "photos/geotag.h"

namespace trv {

// Reason codes of photos that are not tagged normally.
inline constexpr const char* PHOTO_ZERO_BYTE = "photo_zero_byte";       // file of size 0
inline constexpr const char* PHOTO_UNREADABLE = "photo_unreadable";     // file status unreadable
inline constexpr const char* PHOTO_CORRUPT = "photo_corrupt";           // image cannot be decoded
inline constexpr const char* PHOTO_NO_EXIF_TIME = "photo_no_exif_time"; // no capture time
inline constexpr const char* PHOTO_BLURRED = "photo_blurred";           // blurred relative to the series
inline constexpr const char* PHOTO_BAD = "photo_bad";                   // unusable, no reason given

struct PhotoQuality {
  std::filesystem::path path;
  bool ok = true;                          // false when any reason was found
  std::vector<std::string> reasons;        // in the order found
  std::optional<double> blur_score;        // Laplacian variance; higher is sharper
  std::optional<CaptureTime> capture_time;
};

}  // namespace trv
