#pragma once

#include "reader/ImageFormat.h"
#include "reader/sources/Source.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace reader {

// A virtual machine's disk read inside the reader: qcow and qcow2 through libqcow (with the
// chain of backing files), VHD and VHDX through libvhdi (with the parents of differencing
// disks), VMDK through libvmdk (its extents). The files an image names come as open
// descriptors, asked of the window one at a time by the names the image gives: the reader may
// open nothing, and the window alone decides which names it opens.
class VmImage final : public Source {
public:
    struct Opening {
        std::unique_ptr<VmImage> image; // the disk, when every file it needs was given
        std::string needs;              // else the next file it needs, as the image names it
        std::string problem;            // else why it cannot be read
        bool otherWay = false;          // the library cannot read this format or feature; qemu may
    };

    // Opens the disk whose own file is files[0]; files[1], files[2], … are the ones it named, in
    // the order they were asked for. The image takes the descriptors over when it opens; else
    // they stay the caller's. It gets `lanes` handles of the library over the same files (at
    // least one): a handle serves one read at a time, and reads of several threads (a search)
    // go side by side on as many handles.
    static Opening open(ImageFormat format, const std::vector<int>& files, int lanes);
    ~VmImage() override;

    std::int64_t size() const override { return mediaSize; }

    // The name of the backing file a qcow image's header gives (empty when it has none), read
    // from `fd`; false when the header cannot be read or names one out of bounds.
    static bool qcowBackingName(int fd, std::string& name);

    const char* whatReadingIs() const override { return "reading the virtual machine's disk"; }

protected:
    long long readInside(std::int64_t offset, char* buffer, std::size_t length, int& error) const override;

private:
    struct Library;
    VmImage() = default;
    static Opening openOnce(ImageFormat format, const std::vector<int>& files);

    std::vector<std::unique_ptr<Library>> lanes; // each serves one read at a time
    std::int64_t mediaSize = 0;
    std::vector<int> files;
    mutable std::mutex reading;
    mutable std::condition_variable laneFree;
    mutable std::vector<std::size_t> freeLanes;
};

} // namespace reader
