#pragma once

#include "reader/ImageLibraries.h"

namespace reader {

// A libbfio handle that reads the open descriptor `fd` (pread, never write), made with the
// libbfio copy of the library that will use it. The descriptor is closed with the handle when
// `owner`, else left open for whoever holds it. Null when libbfio refuses.
libbfio_handle_t* bfioHandleFor(const imagelibs::Bfio& bfio, int fd, bool owner);

} // namespace reader
