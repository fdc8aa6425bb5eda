// Program metadata shared by every subsystem.
#pragma once

namespace trv {
inline constexpr const char* PROGRAM_VERSION = "1.2";
inline constexpr const char* APPLICATION_NAME = "Trevana";
inline constexpr const char* VENDOR_NAME = "Velmora";
}  // namespace trv
