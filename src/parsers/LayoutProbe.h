#pragma once

#include "layout/FileIndex.h"
#include "parsers/VolumeReader.h"
#include "layout/VolumeLayout.h"

#include <cstdint>

namespace layout {

// Finds what lies where on the volume open at `fd`, `sizeBytes` long: the partition table and
// its partitions (libblkid), the byte ranges of the table's own structures (libfdisk), and the
// file system on the whole volume or in each partition with the block of its superblock or
// boot sector (libblkid). Reads the volume (through the page cache: `fd` must not be opened
// O_DIRECT), so it belongs on a thread of its own; may take as long as the device takes.
// Damaged tables give what the libraries still make of them, or nothing. Where the volume's
// first blocks cannot be read at all, `error` (if given) gets the system error number and the
// layout is empty: nothing is known, which is not the same as nothing being there.
// With `through`, the probe's own reads (the GPT, the file systems' sizes, the structures'
// checks) go through it, and only libblkid and libfdisk read `fd`: a copy of the parts of an
// image's disk that they look at.
VolumeLayout probe(int fd, std::int64_t sizeBytes, int* error = nullptr, const VolumeReader* through = nullptr);

} // namespace layout
