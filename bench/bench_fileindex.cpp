// Cost of knowing which file owns a block, against The Sleuth Kit's own tools in the same run:
// a 1 GiB ext4 holding 100,000 small files, and one holding a few large fragmented files (made
// with mkfs.ext4 -d and debugfs). For each: the time to build the index and the memory it takes
// (per block run), one `ifind -d` and one `ffind` of a block near the end (block -> inode ->
// name: what answers the same question without an index), and the time of a lookup once the
// index is built. Images are in the page cache.
//     build/bench/bench_fileindex [folder, /var/tmp] [lookups, 100000]
#include "parsers/index/Index.h"
#include "platform/VolumeFile.h"
#include "reader/Server.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <sys/resource.h>

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

bool run(const std::string& command) { return std::system(("{ " + command + "; } >/dev/null 2>&1").c_str()) == 0; }

// Runs `command` and gives its first line of output.
std::string firstLine(const std::string& command)
{
    std::string line;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        if (std::fgets(buffer, sizeof buffer, pipe))
            line = buffer;
        ::pclose(pipe);
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == ' '))
        line.pop_back();
    return line;
}

void measure(const char* what, const std::string& image, const std::string& file, int lookups)
{
    const platform::FileHandle fd = platform::openExisting(image, platform::FileAccess::Read);
    if (fd == platform::InvalidHandle) {
        std::printf("%s: cannot open %s\n", what, image.c_str());
        return;
    }
    auto volume = std::make_shared<const reader::VolumeHandle>(fd);
    std::int64_t size = 0;
    platform::volumeSize(fd, size);
    run("cat '" + image + "' >/dev/null"); // into the page cache

    // A block of `file` near the end of the image: what the tools and the index are asked.
    const std::string blocks = firstLine("debugfs -R 'blocks " + file + "' '" + image + "' 2>/dev/null");
    const std::string last = blocks.substr(blocks.find_last_of(' ') + 1);
    const std::string fsBlock = last.empty() ? "0" : last;

    // And a free block, which ifind looks for in every inode: its full scan.
    const std::string free = firstLine("debugfs -R 'ffb 1 1000' '" + image + "' 2>/dev/null");
    const std::string freeBlock = free.substr(free.find_last_of(' ') + 1);

    auto start = Clock::now();
    const std::string inode = firstLine("ifind -d " + fsBlock + " '" + image + "'");
    const double ifind = seconds(start);
    start = Clock::now();
    firstLine("ifind -d " + freeBlock + " '" + image + "'");
    const double fullScan = seconds(start);
    start = Clock::now();
    const std::string name = firstLine("ffind -a '" + image + "' " + inode);
    const double ffind = seconds(start);

    const layout::Region fileSystem{layout::Region::Kind::FileSystem, 0, size / 512 - 1, "ext4", 0, "ext4"};
    start = Clock::now();
    const auto index = layout::indexFileSystem(reader::readerFor(volume), size, fileSystem, {});
    const double build = seconds(start);
    if (!index) {
        std::printf("%s: no index\n", what);
        return;
    }
    const std::int64_t asked = std::atoll(fsBlock.c_str()) * index->blockSize / 512;
    const auto owner = index->owner(asked);

    std::mt19937_64 random(1);
    std::vector<std::int64_t> blocksAsked(static_cast<std::size_t>(lookups));
    for (auto& b : blocksAsked)
        b = static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(size / 512));
    std::size_t named = 0;
    start = Clock::now();
    for (std::int64_t b : blocksAsked)
        named += index->owner(b)->path.size();
    const double lookup = seconds(start) / lookups;

    std::printf("%s (%s):\n", what, image.c_str());
    std::printf("  ifind -d %s -> %s: %.3f s;  ifind -d of a free block (a full scan): %.3f s;  ffind -a %s -> %s: %.3f s\n",
                fsBlock.c_str(), inode.c_str(), ifind, fullScan, inode.c_str(), name.c_str(), ffind);
    std::printf("  index: %zu files, %zu runs, built in %.3f s (%.2fx a full ifind -d + ffind), %.1f MiB (%.1f bytes a run)\n",
                index->fileCount(), index->runCount(), build, build / (fullScan + ffind),
                static_cast<double>(index->memoryUsed()) / (1 << 20),
                static_cast<double>(index->memoryUsed()) / static_cast<double>(std::max<std::size_t>(index->runCount(), 1)));
    std::printf("  the index says: %s, byte %lld\n", owner ? owner->path.c_str() : "(nothing)",
                owner ? static_cast<long long>(owner->offset) : -1LL);
    std::printf("  lookup: %.3f us (%.0fx faster than one ifind -d)  [%zu]\n", lookup * 1e6, ifind / lookup, named % 10);
}

} // namespace

int main(int argc, char* argv[])
{
    const std::string folder = argc > 1 ? argv[1] : "/var/tmp";
    const int lookups = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100000;
    const std::string root = folder + "/morvane-bench-root";
    const std::string small = folder + "/morvane-bench-small.img";
    const std::string large = folder + "/morvane-bench-large.img";

    std::printf("making the images...\n");
    // 100,000 small files in 100 folders.
    run("rm -rf '" + root + "' && mkdir -p '" + root + "' && cd '" + root
        + "' && for d in $(seq 1 100); do mkdir d$d; for f in $(seq 1 1000); do echo \"file $d $f\" > d$d/f$f; done; done");
    run("rm -f '" + small + "' && mkfs.ext4 -q -F -N 120000 -d '" + root + "' '" + small + "' 1G");
    // A few large files, fragmented: written into the holes that deleting every other file of
    // a row of smaller ones leaves.
    run("rm -rf '" + root + "' && mkdir -p '" + root + "' && cd '" + root
        + "' && for f in $(seq 1 400); do head -c 1048576 /dev/urandom > s$f; done");
    run("rm -f '" + large + "' && mkfs.ext4 -q -F -d '" + root + "' '" + large + "' 1G");
    std::string remove;
    for (int f = 1; f <= 400; f += 2)
        remove += "rm /s" + std::to_string(f) + "\n";
    run("printf '" + remove + "' | debugfs -w -f - '" + large + "'");
    run("head -c 200000000 /dev/urandom > '" + root + "/big' && printf 'write " + root + "/big /big1\\nwrite " + root
        + "/big /big2\\n' | debugfs -w -f - '" + large + "'");
    run("rm -rf '" + root + "'");

    measure("100,000 small files", small, "/d100/f1000", lookups);
    measure("large fragmented files", large, "/big2", lookups);
    run("rm -f '" + small + "' '" + large + "'");
    return 0;
}
