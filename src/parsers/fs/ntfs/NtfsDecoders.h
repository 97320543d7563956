#pragma once

#include "parsers/Fields.h"

// The decoders of NTFS's structures, each adding its fields and its checks.
namespace layout::decoders {

void decodeNtfsBoot(Builder& b, const StructureContext& c);
void decodeMftRecord(Builder& b, const StructureContext& c);

} // namespace layout::decoders
