// ISO 9660: recognised by libblkid and indexed by The Sleuth Kit, its files then named as the
// Rock Ridge tree names them (IsoNames, through libisofs).
#include "parsers/fs/FileSystem.h"

#include "layout/FileKinds.h"
#include "parsers/fs/iso9660/IsoNames.h"
#include "parsers/index/IndexBuilder.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <unordered_map>
#include <unordered_set>

namespace layout::fs {

namespace {

class Iso9660 final : public FileSystem {
public:
    std::span<const std::string_view> types() const override
    {
        static constexpr std::string_view names[] = {"iso9660"};
        return names;
    }

    std::span<const StructureType> structures() const override { return {}; }
    void decode(StructureType, decoders::Builder&, const StructureContext&) const override {}

    std::span<const std::string_view> sleuthKitTypes() const override
    {
        static constexpr std::string_view names[] = {"iso9660"};
        return names;
    }

    // The Sleuth Kit reads an ISO 9660 image's Joliet tree where there is one, and never its Rock
    // Ridge names. Each file it found is named as the Rock Ridge tree names it: of the paths there
    // whose data begins at the file's block (more than one for hard links), the one whose names
    // begin with the file's own Joliet (or 8.3) names, folder by folder, so that a hard link's
    // other path never renames this file's folders. The files Joliet leaves out (xorriso does,
    // past 240 characters of path) are added from the Rock Ridge tree, with their folders.
    void afterFiles(IndexBuilder& b) const override
    {
        const FileSystemIndex& index = b.index();
        const std::vector<RockRidgeFile> files = readRockRidgeFiles(b.volume(), index.firstByte, index.sizeBytes);
        if (files.empty() || index.blockSize != 2048)
            return;
        std::unordered_multimap<std::uint64_t, std::size_t> byBlock;
        for (std::size_t i = 0; i < files.size(); ++i)
            byBlock.emplace(files[i].extents.front().first, i);
        std::vector<FileSystemIndex::File>& list = b.files();
        const auto begins = [](const std::string& whole, const std::string& start) {
            return start.size() <= whole.size()
                   && std::equal(start.begin(), start.end(), whole.begin(), [](char x, char y) {
                       return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
                   });
        };
        std::vector<bool> renamed(list.size(), false);
        std::vector<bool> named(files.size(), false);
        for (const FileSystemIndex::Run& run : b.live()) {
            if (run.fileBlock != 0 || list[run.file].part || list[run.file].kind != Plain)
                continue;
            std::vector<std::uint32_t> chain; // the file, then its folders up to the root's
            for (std::uint32_t at = run.file; at < list.size() && chain.size() < 256; at = list[at].parent)
                chain.push_back(at);
            const RockRidgeFile* best = nullptr;
            bool fitting = false;
            std::size_t candidates = 0;
            for (auto [it, end] = byBlock.equal_range(run.first); it != end; ++it) {
                const RockRidgeFile& f = files[it->second];
                ++candidates;
                bool fits = f.path.size() == chain.size();
                for (std::size_t i = 0; fits && i < chain.size(); ++i)
                    fits = begins(f.path[f.path.size() - 1 - i], b.nameOf(chain[i]));
                if (fits || !best)
                    best = &f;
                if (fits) {
                    fitting = true;
                    break;
                }
            }
            if (!best)
                continue;
            for (auto [it, end] = byBlock.equal_range(run.first); it != end; ++it)
                named[it->second] = true; // every name of the file is found
            // Where several paths hold the data and none fits the names the library read, only
            // the file is renamed: a folder is named only by a path that is surely its file's.
            const std::size_t levels = fitting || candidates == 1 ? chain.size() : 1;
            for (std::size_t i = 0; i < levels && i < best->path.size() && !renamed[chain[i]]; ++i) {
                const std::string& name = best->path[best->path.size() - 1 - i];
                FileSystemIndex::File& entry = list[chain[i]];
                entry.name = static_cast<std::uint32_t>(b.names().size());
                entry.nameLength = static_cast<std::uint16_t>(std::min<std::size_t>(name.size(), 0xFFFF));
                b.names().append(name, 0, entry.nameLength);
                renamed[chain[i]] = true;
            }
        }
        // The folders by their names now, to add what Joliet left out where it belongs.
        std::map<std::pair<std::uint32_t, std::string>, std::uint32_t> folderNamed;
        for (std::uint32_t i = 0; i < list.size(); ++i)
            if (list[i].kind == Directory && !list[i].part && !list[i].deleted && list[i].nameLength > 0)
                folderNamed.emplace(std::make_pair(list[i].parent, b.nameOf(i)), i);
        const std::size_t before = list.size();
        const std::size_t liveBefore = b.live().size(); // sorted and disjoint; what is added is not
        std::unordered_set<std::uint64_t> added;
        for (std::size_t i = 0; i < files.size() && !b.cancelled(); ++i) {
            const RockRidgeFile& f = files[i];
            const std::uint64_t first = f.extents.front().first;
            if (named[i] || b.covered(first, liveBefore) || !added.insert(first).second)
                continue; // found by the library, or another name of a file found or added
            std::uint32_t parent = FileSystemIndex::NoParent;
            for (std::size_t c = 0; c + 1 < f.path.size(); ++c) {
                const auto key = std::make_pair(parent, f.path[c]);
                auto known = folderNamed.find(key);
                if (known == folderNamed.end()) {
                    known = folderNamed.emplace(key, b.addEntry(parent, f.path[c], Directory, false, false, UINT64_MAX)).first;
                }
                parent = known->second;
            }
            b.addEntry(parent, f.path.back(), Plain, false, false, UINT64_MAX);
            std::uint64_t fileBlock = 0;
            for (const auto& [block, bytes] : f.extents) {
                const std::uint64_t count = std::min<std::uint64_t>((bytes + 2047) / 2048, UINT32_MAX);
                b.addRun(false, block, fileBlock, count, false);
                fileBlock += count;
            }
        }
        if (list.size() != before)
            b.makeDisjointByInode(b.live());
    }
};

} // namespace

const FileSystem& iso9660Module()
{
    static const Iso9660 module;
    return module;
}

} // namespace layout::fs
