// Unix compress (".Z") decoder: the adaptive LZW of the classic `compress` tool, 9 to 16 bit
// codes, with or without block mode (the CLEAR code). Permanent GNSS networks still publish
// their older archives this way; neither zlib nor libzip reads it.
//
// Format, as the tool writes it: "1f 9d", a flag byte (bits 0-4 the largest code width, bit 7
// block mode), then codes packed least significant bit first. Codes come in groups of eight
// (a group is `width` bytes); when the width grows or a CLEAR arrives, the rest of the current
// group is padding and is skipped.
//
// Damaged data (a code beyond the table, a bad flag byte) ends the stream with a warning that
// gives the byte offset; what was decoded before is kept.
#pragma once

#include <memory>
#include <string>

#include "rinex/byte_source.h"

namespace trv {

std::unique_ptr<ByteSource> lzw_source(std::unique_ptr<ByteSource> inner, std::string name);

}  // namespace trv
