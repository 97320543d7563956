#pragma once

// The libraries that read evidence images and virtual machines' disks (libewf, libqcow, libvhdi,
// libvmdk). Each carries its own copy of libbfio and of the helper libraries of its family,
// exported under the same names; linked into one process they would call into each other's
// copies, whose structures differ between versions. So none is linked: each is loaded on its
// own (RTLD_LOCAL), where its calls stay within its own copies, and called through the
// functions found in it. Loading opens files, so it happens before the reader locks itself down.
#define LIBEWF_HAVE_BFIO
#define LIBQCOW_HAVE_BFIO
#define LIBVHDI_HAVE_BFIO
#define LIBVMDK_HAVE_BFIO
#include <libbfio.h>
#include <libewf.h>
#include <libqcow.h>
#include <libvhdi.h>
#include <libvmdk.h>

#include <string>

namespace reader::imagelibs {

// The libbfio calls, as found in one of the libraries (its own copy).
struct Bfio {
    decltype(&libbfio_handle_initialize) handleInitialize = nullptr;
    decltype(&libbfio_handle_free) handleFree = nullptr;
    decltype(&libbfio_pool_initialize) poolInitialize = nullptr;
    decltype(&libbfio_pool_append_handle) poolAppendHandle = nullptr;
    decltype(&libbfio_pool_free) poolFree = nullptr;
};

struct Ewf {
    Bfio bfio;
    decltype(&libewf_error_sprint) errorSprint = nullptr;
    decltype(&libewf_error_free) errorFree = nullptr;
    decltype(&libewf_handle_initialize) handleInitialize = nullptr;
    decltype(&libewf_handle_open_file_io_pool) openFileIoPool = nullptr;
    decltype(&libewf_handle_close) close = nullptr;
    decltype(&libewf_handle_free) free = nullptr;
    decltype(&libewf_handle_get_media_size) mediaSize = nullptr;
    decltype(&libewf_handle_get_bytes_per_sector) bytesPerSector = nullptr;
    decltype(&libewf_handle_read_random) readRandom = nullptr;
    decltype(&libewf_handle_get_number_of_checksum_errors) checksumErrors = nullptr;
    decltype(&libewf_handle_get_checksum_error) checksumError = nullptr;
    // The digests recorded in the image; looked for, not required.
    decltype(&libewf_handle_get_md5_hash) md5Hash = nullptr;
    decltype(&libewf_handle_get_sha1_hash) sha1Hash = nullptr;
};

struct Qcow {
    Bfio bfio;
    decltype(&libqcow_error_sprint) errorSprint = nullptr;
    decltype(&libqcow_error_free) errorFree = nullptr;
    decltype(&libqcow_file_initialize) initialize = nullptr;
    decltype(&libqcow_file_open_file_io_handle) openFileIoHandle = nullptr;
    decltype(&libqcow_file_set_parent_file) setParent = nullptr;
    decltype(&libqcow_file_get_encryption_method) encryptionMethod = nullptr;
    decltype(&libqcow_file_get_media_size) mediaSize = nullptr;
    decltype(&libqcow_file_read_buffer_at_offset) readAt = nullptr;
    decltype(&libqcow_file_close) close = nullptr;
    decltype(&libqcow_file_free) free = nullptr;
};

struct Vhdi {
    Bfio bfio;
    decltype(&libvhdi_error_sprint) errorSprint = nullptr;
    decltype(&libvhdi_error_free) errorFree = nullptr;
    decltype(&libvhdi_file_initialize) initialize = nullptr;
    decltype(&libvhdi_file_open_file_io_handle) openFileIoHandle = nullptr;
    decltype(&libvhdi_file_set_parent_file) setParent = nullptr;
    decltype(&libvhdi_file_get_disk_type) diskType = nullptr;
    decltype(&libvhdi_file_get_utf8_parent_filename_size) parentNameSize = nullptr;
    decltype(&libvhdi_file_get_utf8_parent_filename) parentName = nullptr;
    decltype(&libvhdi_file_get_media_size) mediaSize = nullptr;
    decltype(&libvhdi_file_read_buffer_at_offset) readAt = nullptr;
    decltype(&libvhdi_file_close) close = nullptr;
    decltype(&libvhdi_file_free) free = nullptr;
};

struct Vmdk {
    Bfio bfio;
    decltype(&libvmdk_error_sprint) errorSprint = nullptr;
    decltype(&libvmdk_error_free) errorFree = nullptr;
    decltype(&libvmdk_handle_initialize) initialize = nullptr;
    decltype(&libvmdk_handle_open_file_io_handle) openFileIoHandle = nullptr;
    decltype(&libvmdk_handle_get_number_of_extents) extentCount = nullptr;
    decltype(&libvmdk_handle_get_extent_descriptor) extent = nullptr;
    decltype(&libvmdk_extent_descriptor_get_type) extentType = nullptr;
    decltype(&libvmdk_extent_descriptor_get_utf8_filename_size) extentNameSize = nullptr;
    decltype(&libvmdk_extent_descriptor_get_utf8_filename) extentName = nullptr;
    decltype(&libvmdk_extent_descriptor_free) extentFree = nullptr;
    decltype(&libvmdk_handle_get_utf8_parent_filename_size) parentNameSize = nullptr;
    decltype(&libvmdk_handle_open_extent_data_files_file_io_pool) openExtents = nullptr;
    decltype(&libvmdk_handle_get_media_size) mediaSize = nullptr;
    decltype(&libvmdk_handle_read_buffer_at_offset) readAt = nullptr;
    decltype(&libvmdk_handle_close) close = nullptr;
    decltype(&libvmdk_handle_free) free = nullptr;
};

// Loads every library now (call it before the lock-down; later calls find them loaded). Each
// getter gives null when its library, or a function in it, is not there.
void loadAll();
const Ewf* ewf();
const Qcow* qcow();
const Vhdi* vhdi();
const Vmdk* vmdk();

// The innermost reason a libyal error gives, or `fallback`; frees the error.
template <class Library, class Error> std::string describe(const Library& library, Error* error, const char* fallback)
{
    char text[512] = {};
    std::string reason = fallback;
    if (error && library.errorSprint(error, text, sizeof text) > 0) {
        std::string all(text);
        while (!all.empty() && (all.back() == '\n' || all.back() == '.'))
            all.pop_back();
        const std::size_t line = all.find_last_of('\n');
        reason = line == std::string::npos ? all : all.substr(line + 1);
    }
    if (error)
        library.errorFree(&error);
    return reason;
}

} // namespace reader::imagelibs
