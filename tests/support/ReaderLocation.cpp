// The tests start the reader process from the build tree: the test programs do not sit beside it.
#include "volume/ReaderClient.h"

namespace {
const bool located = (volume::ReaderClient::setExecutable(MORVANE_READER), true);
} // namespace
