/*
 * Opens four image libraries at run time and fills a table of function pointers for each. A load
 * function opens its library, then looks up the libbfio calls and the library's own through the
 * same handle. The tables live in one static object behind loaded(), filled on the first call; the
 * getters hand out a table only if everything required was found.
 */
#include "reader/ImageLibraries.h"

#include <dlfcn.h>

#include <mutex>

namespace reader::imagelibs {

namespace {

// Finds `name` in the library loaded as `handle` (or in what it depends on: libvmdk uses the
// system's libbfio).
template <class Function> bool find(void* handle, Function& into, const char* name)
{
    // Written even when the lookup fails, so a missing function leaves null in the table.
    into = reinterpret_cast<Function>(::dlsym(handle, name));
    return into != nullptr;
}

// Needs a handle that is not null: on Linux, dlsym takes null as a search of the whole process.
// The load functions test theirs first. The search ends at the first name missing, and the rest
// stay null.
bool findBfio(void* handle, Bfio& bfio)
{
    return find(handle, bfio.handleInitialize, "libbfio_handle_initialize") && find(handle, bfio.handleFree, "libbfio_handle_free")
           && find(handle, bfio.poolInitialize, "libbfio_pool_initialize")
           && find(handle, bfio.poolAppendHandle, "libbfio_pool_append_handle") && find(handle, bfio.poolFree, "libbfio_pool_free");
}

// Uses `handle` and `library` of the function around it. The compiler does not check that the
// symbol fits the field, as find casts whatever dlsym gives; a wrong pair would show only when
// called.
#define FIND(field, symbol) find(handle, library.field, #symbol)

// A table can be partly filled when its flag is false, so the flag decides, not the pointers.
struct Loaded {
    Ewf ewfLibrary;
    Qcow qcowLibrary;
    Vhdi vhdiLibrary;
    Vmdk vmdkLibrary;
    bool ewfFound = false;
    bool qcowFound = false;
    bool vhdiFound = false;
    bool vmdkFound = false;
};

// The two stored-hash lookups end in `, true`, so a library without them still loads; test those
// pointers before calling them.
bool loadEwf(Ewf& library)
{
    // RTLD_NOW resolves the library's functions here, so one that cannot be resolved fails the
    // load and not a later call. The handle is not closed, since the table's pointers lead into
    // the library.
    void* handle = ::dlopen("libewf.so.2", RTLD_NOW | RTLD_LOCAL);
    return handle && findBfio(handle, library.bfio) && FIND(errorSprint, libewf_error_sprint) && FIND(errorFree, libewf_error_free)
           && FIND(handleInitialize, libewf_handle_initialize) && FIND(openFileIoPool, libewf_handle_open_file_io_pool)
           && FIND(close, libewf_handle_close) && FIND(free, libewf_handle_free) && FIND(mediaSize, libewf_handle_get_media_size)
           && FIND(bytesPerSector, libewf_handle_get_bytes_per_sector) && FIND(readRandom, libewf_handle_read_random)
           && FIND(checksumErrors, libewf_handle_get_number_of_checksum_errors)
           && FIND(checksumError, libewf_handle_get_checksum_error) && (FIND(md5Hash, libewf_handle_get_md5_hash), true)
           && (FIND(sha1Hash, libewf_handle_get_sha1_hash), true);
}

// Everything is required here: one missing function makes the whole library count as absent.
bool loadQcow(Qcow& library)
{
    void* handle = ::dlopen("libqcow.so.1", RTLD_NOW | RTLD_LOCAL);
    return handle && findBfio(handle, library.bfio) && FIND(errorSprint, libqcow_error_sprint) && FIND(errorFree, libqcow_error_free)
           && FIND(initialize, libqcow_file_initialize) && FIND(openFileIoHandle, libqcow_file_open_file_io_handle)
           && FIND(setParent, libqcow_file_set_parent_file) && FIND(encryptionMethod, libqcow_file_get_encryption_method)
           && FIND(mediaSize, libqcow_file_get_media_size) && FIND(readAt, libqcow_file_read_buffer_at_offset)
           && FIND(close, libqcow_file_close) && FIND(free, libqcow_file_free);
}

bool loadVhdi(Vhdi& library)
{
    void* handle = ::dlopen("libvhdi.so.1", RTLD_NOW | RTLD_LOCAL);
    return handle && findBfio(handle, library.bfio) && FIND(errorSprint, libvhdi_error_sprint) && FIND(errorFree, libvhdi_error_free)
           && FIND(initialize, libvhdi_file_initialize) && FIND(openFileIoHandle, libvhdi_file_open_file_io_handle)
           && FIND(setParent, libvhdi_file_set_parent_file) && FIND(diskType, libvhdi_file_get_disk_type)
           && FIND(parentNameSize, libvhdi_file_get_utf8_parent_filename_size)
           && FIND(parentName, libvhdi_file_get_utf8_parent_filename) && FIND(mediaSize, libvhdi_file_get_media_size)
           && FIND(readAt, libvhdi_file_read_buffer_at_offset) && FIND(close, libvhdi_file_close) && FIND(free, libvhdi_file_free);
}

// Opening takes two functions, one for the handle and one for the extents' data files, and both
// must be found.
bool loadVmdk(Vmdk& library)
{
    void* handle = ::dlopen("libvmdk.so.1", RTLD_NOW | RTLD_LOCAL);
    return handle && findBfio(handle, library.bfio) && FIND(errorSprint, libvmdk_error_sprint) && FIND(errorFree, libvmdk_error_free)
           && FIND(initialize, libvmdk_handle_initialize) && FIND(openFileIoHandle, libvmdk_handle_open_file_io_handle)
           && FIND(extentCount, libvmdk_handle_get_number_of_extents) && FIND(extent, libvmdk_handle_get_extent_descriptor)
           && FIND(extentType, libvmdk_extent_descriptor_get_type)
           && FIND(extentNameSize, libvmdk_extent_descriptor_get_utf8_filename_size)
           && FIND(extentName, libvmdk_extent_descriptor_get_utf8_filename) && FIND(extentFree, libvmdk_extent_descriptor_free)
           && FIND(parentNameSize, libvmdk_handle_get_utf8_parent_filename_size)
           && FIND(openExtents, libvmdk_handle_open_extent_data_files_file_io_pool)
           && FIND(mediaSize, libvmdk_handle_get_media_size) && FIND(readAt, libvmdk_handle_read_buffer_at_offset)
           && FIND(close, libvmdk_handle_close) && FIND(free, libvmdk_handle_free);
}

#undef FIND

// Loads all four libraries on the first call; threads that come meanwhile wait until it is done. A
// failure is kept too: a library not found then is not looked for again.
const Loaded& loaded()
{
    static Loaded libraries;
    static std::once_flag once;
    std::call_once(once, [] {
        libraries.ewfFound = loadEwf(libraries.ewfLibrary);
        libraries.qcowFound = loadQcow(libraries.qcowLibrary);
        libraries.vhdiFound = loadVhdi(libraries.vhdiLibrary);
        libraries.vmdkFound = loadVmdk(libraries.vmdkLibrary);
    });
    return libraries;
}

} // namespace

void loadAll() { loaded(); }
// The pointer leads into the static tables and stays the same from call to call. Without an
// earlier loadAll, the first getter called does the loading.
const Ewf* ewf() { return loaded().ewfFound ? &loaded().ewfLibrary : nullptr; }
const Qcow* qcow() { return loaded().qcowFound ? &loaded().qcowLibrary : nullptr; }
const Vhdi* vhdi() { return loaded().vhdiFound ? &loaded().vhdiLibrary : nullptr; }
const Vmdk* vmdk() { return loaded().vmdkFound ? &loaded().vmdkLibrary : nullptr; }

} // namespace reader::imagelibs
