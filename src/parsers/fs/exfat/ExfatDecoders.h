#pragma once

#include "parsers/Fields.h"

// The decoder of exFAT's boot sector.
namespace layout::decoders {

void decodeExfatBoot(Builder& b, const StructureContext& c);

} // namespace layout::decoders
