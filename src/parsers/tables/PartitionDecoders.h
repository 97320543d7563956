#pragma once

#include "parsers/Fields.h"

// The decoders of the partition tables' structures, each adding its fields and its checks.
namespace layout::decoders {

void decodeMbr(Builder& b, StructureType type, const StructureContext& c);
void decodeGptHeader(Builder& b, const StructureContext& c);
void decodeGptEntries(Builder& b, const StructureContext& c);

} // namespace layout::decoders
