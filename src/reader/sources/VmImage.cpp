/*
 * Reads disk images through libqcow, libvhdi and libvmdk, hiding the differences behind one pair
 * of closures per opened handle. Opening goes by retries: each call starts afresh with the
 * descriptors so far and ends in an image, the name of the next file wanted, or a problem. The
 * caller adds the file asked for and calls again. Once open, the image owns its descriptors and a
 * set of lanes, and a reading thread borrows a free lane, reads without holding the lock and gives
 * it back.
 */
#include "reader/sources/VmImage.h"

#include "platform/VolumeFile.h"

#include "reader/BfioFile.h"
#include "reader/ImageLibraries.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>

namespace reader {

namespace {

// A chain of backing files deeper than this is taken for a loop.
constexpr std::size_t MaxChain = 16;
// qemu's own limit on a backing file's name.
constexpr std::uint32_t MaxBackingName = 1023;

// Each step shifts the value up a byte and puts the next one below it: the bytes 01 02 give 1,
// then 1 * 256 + 2 = 258. No more than 8 bytes fit the result.
std::uint64_t bigEndian(const std::uint8_t* p, int bytes)
{
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = v << 8 | p[i];
    return v;
}

// Windows' way of saying "beside me" (".\parent.vhdx") means the same as the plain name.
std::string plainParentName(std::string name)
{
    // A bare ".\" keeps its text, since removing it would leave an empty name, and "..\base.vhd"
    // is untouched because its second character is a dot.
    if (name.size() > 2 && name[0] == '.' && (name[1] == '\\' || name[1] == '/'))
        name.erase(0, 2);
    return name;
}

} // namespace

// One opened handle with everything it depends on. Both closures capture the library's table of
// functions and its objects, so the rest of the class need not know which library is behind them.
// Destroying the object runs release, also when opening stopped halfway.
struct VmImage::Library {
    std::function<long long(std::int64_t, char*, std::size_t, int&)> read;
    std::function<void()> release;
    ~Library()
    {
        if (release)
            release();
    }
};

// The name means something only when this returns true; true with an empty name says that the
// image stands alone.
bool VmImage::qcowBackingName(int fd, std::string& name)
{
    name.clear();
    std::uint8_t header[20] = {};
    std::size_t got = 0;
    // A file shorter than these 20 bytes is refused here, so the fields below are always complete.
    if (!platform::readAt(fd, header, sizeof header, 0, got) || got != sizeof header)
        return false;
    // The header keeps the name's place in bytes 8 to 15 and its length in bytes 16 to 19, both
    // big-endian.
    const std::uint64_t offset = bigEndian(header + 8, 8);
    const auto length = static_cast<std::uint32_t>(bigEndian(header + 16, 4));
    if (offset == 0)
        return true;
    struct stat st {};
    // The offset is compared alone first, so that the sum after it cannot wrap around. In a file
    // of 1000 bytes, offset 990 with length 20 passes the first test but ends at 1010 and is
    // refused.
    if (length == 0 || length > MaxBackingName || ::fstat(fd, &st) != 0 || offset > static_cast<std::uint64_t>(st.st_size)
        || offset + length > static_cast<std::uint64_t>(st.st_size))
        return false;
    name.resize(length);
    return platform::readAt(fd, name.data(), length, static_cast<std::int64_t>(offset), got) && got == length;
}

// The first handle decides the outcome; the further ones only add speed, so a failure among them
// is dropped and the image works with the lanes it has.
VmImage::Opening VmImage::open(ImageFormat format, const std::vector<int>& files, int lanes)
{
    Opening result = openOnce(format, files);
    for (int lane = 1; result.image && lane < lanes; ++lane) {
        Opening more = openOnce(format, files);
        if (!more.image)
            break; // the first handle serves alone
        more.image->files.clear(); // the descriptors stay the first image's
        // The size before the push is the index the new lane is about to get: with one lane
        // present, 1 is noted as free and the handle lands in lanes[1]. No lock is needed, as no
        // other thread has the image yet.
        result.image->freeLanes.push_back(result.image->lanes.size());
        // The closures point to the library's objects and not to the image they were made in, so
        // the lane outlives the temporary image.
        result.image->lanes.push_back(std::move(more.image->lanes.front()));
    }
    return result;
}

// Builds an image with a single lane. On each early return the local image is destroyed, which
// releases whatever the library had opened, while the descriptors stay open because the image has
// not taken them yet.
VmImage::Opening VmImage::openOnce(ImageFormat format, const std::vector<int>& files)
{
    Opening result;
    if (files.empty()) {
        result.problem = "no file";
        return result;
    }
    // The constructor is private, which std::make_unique cannot reach.
    auto image = std::unique_ptr<VmImage>(new VmImage);
    image->lanes.push_back(std::make_unique<Library>());
    image->freeLanes.push_back(0);
    Library& lib = *image->lanes.front();

    if (format == ImageFormat::Qcow || format == ImageFormat::Qcow2) {
        const imagelibs::Qcow* qcow = imagelibs::qcow();
        if (!qcow) {
            result.problem = "libqcow is not installed (the package libqcow1)";
            result.otherWay = true;
            return result;
        }
        // The lists are shared because the release closure is made before they are filled: it must
        // see what is added later. std::function also asks for captures that can be copied.
        auto chain = std::make_shared<std::vector<libqcow_file_t*>>();
        auto handles = std::make_shared<std::vector<libbfio_handle_t*>>();
        // Set before anything is opened, so that returns from the middle of the loop clean up too.
        // All images are closed before the first handle is freed, since they read through these
        // handles.
        lib.release = [qcow, chain, handles] {
            for (libqcow_file_t* file : *chain) {
                qcow->close(file, nullptr);
                qcow->free(&file, nullptr);
            }
            for (libbfio_handle_t* handle : *handles)
                qcow->bfio.handleFree(&handle, nullptr);
        };
        for (std::size_t at = 0;; ++at) {
            // The last file given named a backing file that was not passed along. Its header is
            // read again for the name, as the one from the previous turn has gone out of scope; at
            // is at least 1 here, because an empty list was turned away above.
            if (at >= files.size()) {
                std::string backing;
                qcowBackingName(files[at - 1], backing);
                result.needs = backing;
                return result;
            }
            // The caller has settled the format of the first file; those behind it are judged by
            // their content.
            const ImageFormat backingFormat = at > 0 ? formatOfFile(files[at]) : format;
            if (backingFormat != ImageFormat::Qcow && backingFormat != ImageFormat::Qcow2) {
                result.problem = "its backing file is not a qcow image, which is not read here";
                return result;
            }
            std::string backing;
            if (!qcowBackingName(files[at], backing)) {
                result.problem = "its header names a backing file that is not there";
                return result;
            }
            libqcow_file_t* file = nullptr;
            libqcow_error_t* error = nullptr;
            libbfio_handle_t* handle = bfioHandleFor(qcow->bfio, files[at], false);
            if (!handle || qcow->initialize(&file, &error) != 1) {
                // Until both are in the lists, release does not know of them, so the failing paths
                // here and below must free them by hand.
                if (handle)
                    qcow->bfio.handleFree(&handle, nullptr);
                result.problem = imagelibs::describe(*qcow, error, "libqcow cannot be set up");
                return result;
            }
            // The library reads through the handle as long as the file is open; it is freed after.
            if (qcow->openFileIoHandle(file, handle, LIBQCOW_OPEN_READ, &error) != 1) {
                qcow->free(&file, nullptr);
                qcow->bfio.handleFree(&handle, nullptr);
                result.problem = imagelibs::describe(*qcow, error, "libqcow cannot read it");
                // qemu may read what libqcow cannot, but only a disk without backing files: qemu
                // is given none.
                result.otherWay = at == 0 && backing.empty();
                return result;
            }
            chain->push_back(file);
            handles->push_back(handle);
            int method = 0;
            // Checked after the file is in the list, so that returning here leaves its closing to
            // release.
            if (qcow->encryptionMethod(file, reinterpret_cast<uint32_t*>(&method), nullptr) == 1 && method != 0) {
                result.problem = "it is encrypted";
                return result;
            }
            if (backing.empty())
                break;
            // Sixteen images are accepted if the last names no backing file; if the sixteenth
            // names one too, opening stops instead of asking for a seventeenth.
            if (chain->size() >= MaxChain) {
                result.problem = "its chain of backing files is deeper than " + std::to_string(MaxChain);
                return result;
            }
        }
        // Each image is tied to the one behind it: with three files the pairs are 0 and 1, then 1
        // and 2. Reads then go to the front image alone.
        for (std::size_t i = 0; i + 1 < chain->size(); ++i) {
            libqcow_error_t* error = nullptr;
            if (qcow->setParent((*chain)[i], (*chain)[i + 1], &error) != 1) {
                result.problem = imagelibs::describe(*qcow, error, "its backing file does not fit it");
                return result;
            }
        }
        size64_t media = 0;
        libqcow_error_t* error = nullptr;
        if (qcow->mediaSize(chain->front(), &media, &error) != 1) {
            result.problem = imagelibs::describe(*qcow, error, "libqcow cannot tell its size");
            return result;
        }
        // The library's size is unsigned; the cap keeps a huge value from turning negative in the
        // signed field.
        image->mediaSize = static_cast<std::int64_t>(std::min<size64_t>(media, INT64_MAX));
        libqcow_file_t* top = chain->front();
        // The raw pointer stays valid as long as the lane, whose release closure holds the list
        // and closes the image. The library's error object is freed here, and the caller gets a
        // plain EIO instead.
        lib.read = [qcow, top](std::int64_t offset, char* buffer, std::size_t length, int& failure) -> long long {
            libqcow_error_t* error = nullptr;
            const ssize_t got = qcow->readAt(top, buffer, length, offset, &error);
            if (got < 0) {
                qcow->errorFree(&error);
                failure = EIO;
                return -1;
            }
            return got;
        };
    } else if (format == ImageFormat::Vhd || format == ImageFormat::Vhdx) {
        const imagelibs::Vhdi* vhdi = imagelibs::vhdi();
        if (!vhdi) {
            result.problem = "libvhdi is not installed (the package libvhdi1)";
            result.otherWay = true;
            return result;
        }
        auto chain = std::make_shared<std::vector<libvhdi_file_t*>>();
        auto handles = std::make_shared<std::vector<libbfio_handle_t*>>();
        lib.release = [vhdi, chain, handles] {
            for (libvhdi_file_t* file : *chain) {
                vhdi->close(file, nullptr);
                vhdi->free(&file, nullptr);
            }
            for (libbfio_handle_t* handle : *handles)
                vhdi->bfio.handleFree(&handle, nullptr);
        };
        // Kept outside the loop, because the name comes from the opened library object and is
        // needed on the next turn, when the file it asks for may be absent.
        std::string parent;
        for (std::size_t at = 0;; ++at) {
            if (at >= files.size()) {
                result.needs = parent;
                return result;
            }
            const ImageFormat parentFormat = at > 0 ? formatOfFile(files[at]) : format;
            if (parentFormat != ImageFormat::Vhd && parentFormat != ImageFormat::Vhdx) {
                result.problem = "its parent is not a VHD or VHDX image";
                return result;
            }
            libvhdi_file_t* file = nullptr;
            libvhdi_error_t* error = nullptr;
            libbfio_handle_t* handle = bfioHandleFor(vhdi->bfio, files[at], false);
            if (!handle || vhdi->initialize(&file, &error) != 1) {
                if (handle)
                    vhdi->bfio.handleFree(&handle, nullptr);
                result.problem = imagelibs::describe(*vhdi, error, "libvhdi cannot be set up");
                return result;
            }
            if (vhdi->openFileIoHandle(file, handle, LIBVHDI_OPEN_READ, &error) != 1) {
                vhdi->free(&file, nullptr);
                vhdi->bfio.handleFree(&handle, nullptr);
                result.problem = imagelibs::describe(*vhdi, error, "libvhdi cannot read it");
                // Another way is offered only when the disk's own file fails, not when one of its
                // parents does.
                result.otherWay = at == 0;
                return result;
            }
            chain->push_back(file);
            handles->push_back(handle);
            uint32_t type = 0;
            const bool typed = vhdi->diskType(file, &type, nullptr) == 1;
            if (!typed || type != LIBVHDI_DISK_TYPE_DIFFERENTIAL)
                break;
            size_t nameSize = 0;
            // The size counts the closing zero, so anything under 2 is an empty name; the upper
            // bound limits what is allocated on the image's word.
            if (vhdi->parentNameSize(file, &nameSize, nullptr) != 1 || nameSize < 2 || nameSize > 4096) {
                result.problem = "it is a differencing disk whose parent's name cannot be read";
                return result;
            }
            std::string name(nameSize, '\0');
            if (vhdi->parentName(file, reinterpret_cast<uint8_t*>(name.data()), nameSize, nullptr) != 1) {
                result.problem = "it is a differencing disk whose parent's name cannot be read";
                return result;
            }
            // Cuts the name at its first zero byte: a buffer of 10 holding "base.vhdx" and its
            // zero becomes 9 characters long.
            name.resize(name.find('\0') == std::string::npos ? name.size() : name.find('\0'));
            parent = plainParentName(name);
            if (chain->size() >= MaxChain) {
                result.problem = "its chain of parents is deeper than " + std::to_string(MaxChain);
                return result;
            }
        }
        for (std::size_t i = 0; i + 1 < chain->size(); ++i) {
            libvhdi_error_t* error = nullptr;
            if (vhdi->setParent((*chain)[i], (*chain)[i + 1], &error) != 1) {
                result.problem = imagelibs::describe(*vhdi, error, "its parent does not fit it");
                return result;
            }
        }
        size64_t media = 0;
        libvhdi_error_t* error = nullptr;
        if (vhdi->mediaSize(chain->front(), &media, &error) != 1) {
            result.problem = imagelibs::describe(*vhdi, error, "libvhdi cannot tell its size");
            return result;
        }
        image->mediaSize = static_cast<std::int64_t>(std::min<size64_t>(media, INT64_MAX));
        libvhdi_file_t* top = chain->front();
        lib.read = [vhdi, top](std::int64_t offset, char* buffer, std::size_t length, int& failure) -> long long {
            libvhdi_error_t* error = nullptr;
            const ssize_t got = vhdi->readAt(top, buffer, length, offset, &error);
            if (got < 0) {
                vhdi->errorFree(&error);
                failure = EIO;
                return -1;
            }
            return got;
        };
    } else if (format == ImageFormat::Vmdk) {
        const imagelibs::Vmdk* vmdk = imagelibs::vmdk();
        if (!vmdk) {
            result.problem = "libvmdk is not installed (the package libvmdk1)";
            result.otherWay = true;
            return result;
        }
        struct Handles {
            libvmdk_handle_t* handle = nullptr;
            libbfio_handle_t* descriptor = nullptr;
            libbfio_pool_t* pool = nullptr;
        };
        auto held = std::make_shared<Handles>();
        // The disk handle goes first, since it reads through the pool and the descriptor's handle.
        // Each member may still be null, depending on how far opening got.
        lib.release = [vmdk, held] {
            if (held->handle) {
                vmdk->close(held->handle, nullptr);
                vmdk->free(&held->handle, nullptr);
            }
            if (held->pool)
                vmdk->bfio.poolFree(&held->pool, nullptr);
            if (held->descriptor)
                vmdk->bfio.handleFree(&held->descriptor, nullptr);
        };
        libvmdk_error_t* error = nullptr;
        libbfio_handle_t* descriptor = bfioHandleFor(vmdk->bfio, files[0], false);
        if (!descriptor || vmdk->initialize(&held->handle, &error) != 1) {
            if (descriptor)
                vmdk->bfio.handleFree(&descriptor, nullptr);
            result.problem = imagelibs::describe(*vmdk, error, "libvmdk cannot be set up");
            return result;
        }
        if (vmdk->openFileIoHandle(held->handle, descriptor, LIBVMDK_OPEN_READ, &error) != 1) {
            vmdk->bfio.handleFree(&descriptor, nullptr);
            result.problem = imagelibs::describe(*vmdk, error, "libvmdk cannot read it");
            result.otherWay = true;
            return result;
        }
        held->descriptor = descriptor;
        size_t parentSize = 0;
        // A size of 1 is just the closing zero, meaning no parent.
        if (vmdk->parentNameSize(held->handle, &parentSize, nullptr) == 1 && parentSize > 1) {
            result.problem = "it is a snapshot of another VMDK (it has a parent), which is not read here";
            return result;
        }
        int extents = 0;
        if (vmdk->extentCount(held->handle, &extents, &error) != 1 || extents < 1 || extents > 1000) {
            result.problem = imagelibs::describe(*vmdk, error, "it names no extent");
            return result;
        }
        // The list must hold the descriptor file and one file per extent. With two extents and
        // only files[0] given, extent 0 is asked for; with two files given, extent 1 is next.
        if (files.size() < static_cast<std::size_t>(extents) + 1) {
            libvmdk_extent_descriptor_t* extent = nullptr;
            size_t nameSize = 0;
            std::string name;
            if (vmdk->extent(held->handle, static_cast<int>(files.size() - 1), &extent, nullptr) == 1) {
                if (vmdk->extentNameSize(extent, &nameSize, nullptr) == 1 && nameSize > 1 && nameSize <= 4096) {
                    name.resize(nameSize);
                    if (vmdk->extentName(extent, reinterpret_cast<uint8_t*>(name.data()), nameSize, nullptr) != 1)
                        name.clear();
                    name.resize(name.find('\0') == std::string::npos ? name.size() : name.find('\0'));
                }
                vmdk->extentFree(&extent, nullptr);
            }
            if (name.empty()) {
                result.problem = "an extent it names has no file name";
                return result;
            }
            result.needs = name;
            return result;
        }
        if (vmdk->bfio.poolInitialize(&held->pool, 0, 0, nullptr) != 1) {
            result.problem = "libvmdk cannot be set up";
            return result;
        }
        // Handles are appended in the order the extents were asked for, so files[1] becomes the
        // pool's first entry. The order must stay, as it is what matches a file to its extent.
        for (std::size_t i = 1; i < files.size(); ++i) {
            libbfio_handle_t* handle = bfioHandleFor(vmdk->bfio, files[i], false);
            int entry = 0;
            if (!handle || vmdk->bfio.poolAppendHandle(held->pool, &entry, handle, LIBBFIO_OPEN_READ, nullptr) != 1) {
                if (handle)
                    vmdk->bfio.handleFree(&handle, nullptr);
                result.problem = "libvmdk cannot be set up";
                return result;
            }
        }
        if (vmdk->openExtents(held->handle, held->pool, &error) != 1) {
            result.problem = imagelibs::describe(*vmdk, error, "libvmdk cannot read its extents");
            return result;
        }
        size64_t media = 0;
        if (vmdk->mediaSize(held->handle, &media, &error) != 1) {
            result.problem = imagelibs::describe(*vmdk, error, "libvmdk cannot tell its size");
            return result;
        }
        image->mediaSize = static_cast<std::int64_t>(std::min<size64_t>(media, INT64_MAX));
        libvmdk_handle_t* top = held->handle;
        lib.read = [vmdk, top](std::int64_t offset, char* buffer, std::size_t length, int& failure) -> long long {
            libvmdk_error_t* error = nullptr;
            const ssize_t got = vmdk->readAt(top, buffer, length, offset, &error);
            if (got < 0) {
                vmdk->errorFree(&error);
                failure = EIO;
                return -1;
            }
            return got;
        };
    } else {
        result.problem = "its format is not read here";
        result.otherWay = true;
        return result;
    }
    // From here on the image owns the descriptors and its destructor closes them. This comes after
    // the last step that can fail, which keeps them the caller's on failure.
    image->files = files;
    result.image = std::move(image);
    return result;
}

VmImage::~VmImage()
{
    lanes.clear(); // the libraries let go of the files first
    for (int fd : files)
        ::close(fd);
}

// May be called by several threads at once: each takes a lane for itself, and a thread that finds
// none free waits until another gives one back.
long long VmImage::readInside(std::int64_t offset, char* buffer, std::size_t length, int& error) const
{
    std::unique_lock lock(reading);
    laneFree.wait(lock, [this] { return !freeLanes.empty(); });
    const std::size_t lane = freeLanes.back();
    freeLanes.pop_back();
    // The slow reading happens without the lock, so other threads can use the other lanes
    // meanwhile. The list of lanes does not change after opening and can be indexed freely.
    lock.unlock();
    // The libraries read in pieces; a short piece before the end is read on from where it stopped.
    std::size_t done = 0;
    bool failed = false;
    while (done < length) {
        // For 100 bytes of which the first call gives 60, the next asks for 40 at offset + 60 and
        // writes them behind the first.
        const long long got = lanes[lane]->read(offset + static_cast<std::int64_t>(done), buffer + done, length - done, error);
        if (got < 0) {
            failed = done == 0;
            break; // what was read is given; the next read says why the rest is not
        }
        // Zero bytes mean the end of the disk; without this the loop would never finish there.
        if (got == 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    lock.lock();
    // Reached after failed reads as well, as a lane not given back would be lost to all later
    // readers. One lane comes free, so waking one waiter is enough.
    freeLanes.push_back(lane);
    lock.unlock();
    laneFree.notify_one();
    if (failed)
        return -1;
    // Clears the code that a later piece may have set after earlier ones succeeded; when nothing
    // was read, the code is left for the caller above.
    error = 0;
    return static_cast<long long>(done);
}

} // namespace reader
