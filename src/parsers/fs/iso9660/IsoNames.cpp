/*
 * Walks an ISO 9660 image through libisofs and lists its files that have data, each with its Rock
 * Ridge path and extents. The library pulls 2048-byte blocks through a data source whose callbacks
 * hand each request to the caller's VolumeReader, shifted to where the image begins. Once the
 * import succeeds and reports Rock Ridge, a recursive walk fills the result; a failure before that
 * gives an empty list. The library is set up once per process, and later calls share that outcome.
 */
#include "parsers/fs/iso9660/IsoNames.h"

#include <libisofs/libisofs.h>

#include <cstdlib>
#include <mutex>

namespace layout {

namespace {

// What readBlock needs, reached through the data source's `data` pointer. It lives on the stack of
// readRockRidgeFiles, so freeSource has nothing to release.
struct Source {
    const VolumeReader* read;
    std::int64_t firstByte;
    std::int64_t sizeBytes;
};

int openSource(IsoDataSource*) { return 1; }
int closeSource(IsoDataSource*) { return 1; }
void freeSource(IsoDataSource*) {}

int readBlock(IsoDataSource* source, std::uint32_t lba, std::uint8_t* buffer)
{
    const auto* from = static_cast<const Source*>(source->data);
    const std::int64_t at = static_cast<std::int64_t>(lba) * 2048;
    // A block must lie wholly inside the image: block 10 begins at byte 20480 and needs sizeBytes
    // of at least 22528.
    if (at + 2048 > from->sizeBytes)
        return ISO_DATA_SOURCE_FAILURE;
    if (!(*from->read)(from->firstByte + at, reinterpret_cast<char*>(buffer), 2048).whole(2048))
        return ISO_DATA_SOURCE_FAILURE;
    return 1;
}

// `path` is shared by the whole recursion: each node pushes its name and pops it before the next,
// so a file copies exactly its own folders and name.
void collect(IsoDir* dir, std::vector<std::string>& path, std::vector<RockRidgeFile>& files, int depth)
{
    IsoDirIter* iter = nullptr;
    if (depth > 64 || iso_dir_get_children(dir, &iter) != 1)
        return;
    IsoNode* node = nullptr;
    while (iso_dir_iter_next(iter, &node) == 1) {
        const char* name = iso_node_get_name(node);
        path.emplace_back(name ? name : "");
        if (iso_node_get_type(node) == LIBISO_DIR) {
            collect(reinterpret_cast<IsoDir*>(node), path, files, depth + 1);
        } else if (iso_node_get_type(node) == LIBISO_FILE) {
            int count = 0;
            iso_file_section* sections = nullptr;
            // A first section with data is required, so `extents` is never empty and callers may
            // take its front; later empty sections are skipped.
            if (iso_file_get_old_image_sections(reinterpret_cast<IsoFile*>(node), &count, &sections, 0) == 1 && count > 0
                && sections[0].size > 0) {
                RockRidgeFile file{path, {}};
                for (int i = 0; i < count; ++i)
                    if (sections[i].size > 0)
                        file.extents.emplace_back(sections[i].block, sections[i].size);
                files.push_back(std::move(file));
            }
            std::free(sections);
        }
        path.pop_back();
    }
    iso_dir_iter_free(iter);
}

} // namespace

std::vector<RockRidgeFile> readRockRidgeFiles(const VolumeReader& read, std::int64_t firstByte, std::int64_t sizeBytes)
{
    static std::once_flag started;
    static bool ready = false;
    std::call_once(started, [] {
        ready = iso_init() == 1;
        // What it finds wrong is said by the index; nothing goes to stderr.
        static char never[] = "NEVER";
        static char none[] = "";
        iso_set_msgs_severities(never, never, none);
    });
    std::vector<RockRidgeFile> names;
    if (!ready)
        return names;
    Source from{&read, firstByte, sizeBytes};
    // The library frees the source with free() when the last reference goes.
    auto* source = static_cast<IsoDataSource*>(std::calloc(1, sizeof(IsoDataSource)));
    if (!source)
        return names;
    source->refcount = 1;
    source->open = openSource;
    source->close = closeSource;
    source->read_block = readBlock;
    source->free_data = freeSource;
    source->data = &from;
    IsoReadOpts* options = nullptr;
    IsoImage* image = nullptr;
    if (iso_read_opts_new(&options, 0) != 1) {
        iso_data_source_unref(source);
        return names;
    }
    // With Joliet off, the import cannot choose that tree over the Rock Ridge names wanted here.
    iso_read_opts_set_no_joliet(options, 1);
    IsoReadImageFeatures* features = nullptr;
    if (iso_image_new("", &image) == 1 && iso_image_import(image, source, options, &features) == 1 && features
        && iso_read_image_features_has_rockridge(features)) {
        std::vector<std::string> path;
        collect(iso_image_get_root(image), path, names, 0);
    }
    if (features)
        iso_read_image_features_destroy(features);
    if (image)
        iso_image_unref(image);
    iso_read_opts_free(options);
    iso_data_source_unref(source);
    return names;
}

} // namespace layout
