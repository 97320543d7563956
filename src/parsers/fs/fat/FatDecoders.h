#pragma once

#include "parsers/Fields.h"

// The decoders of FAT's structures, each adding its fields and its checks.
namespace layout::decoders {

void decodeFatBoot(Builder& b, const StructureContext& c);
void decodeFsInfo(Builder& b);
void decodeFatDirectory(Builder& b, const StructureContext& c);

} // namespace layout::decoders
