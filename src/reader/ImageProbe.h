#pragma once

#include "layout/VolumeLayout.h"
#include "reader/VolumeHandle.h"

namespace reader {

// Finds the layout of a disk in an image. libblkid and libfdisk read only a descriptor, so the
// parts of the disk they look at (the first 4 MiB and the last 1 MiB of the disk and of each
// partition found, what follows a partition, where an extended partition's next link lies,
// and the start of an NTFS volume's MFT, where its label is) are copied into `copy`, a file in memory, at their own offsets, and the probe is run
// again while it finds partitions whose parts were not yet copied. Everything else the probe
// reads goes through `volume`. `error` as in layout::probe.
layout::VolumeLayout probeImage(int copy, const VolumeHandle& volume, std::int64_t sizeBytes, int* error);

} // namespace reader
