#pragma once

#include "parsers/fs/FileSystem.h"

namespace layout::fs {

// The ext file system at `fileSystem`, indexed by its own library alone; nothing (The Sleuth
// Kit is asked then) where no ext superblock lies there or the library cannot read it.
OwnIndex indexExt(const VolumeReader& read, const Region& fileSystem, const IndexCallbacks& callbacks);
// The allocation of its blocks and its structures from its own library, for The Sleuth Kit's
// walk; false (said in the log) when the library cannot give them.
bool mapExtAllocation(IndexBuilder& builder);

} // namespace layout::fs
