// Cost of finding what lies where: the probe of a volume's table, partitions and file systems,
// on a 4 TiB sparse image with a GPT (made by sgdisk) and, where this runs as root, on a loop
// device holding a 64 MiB GPT image with ext4, FAT and NTFS in its partitions. Prints the median
// and spread of each.
//     build/bench/bench_layout [runs, 50]
#include "parsers/LayoutProbe.h"
#include "platform/VolumeFile.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

bool run(const std::string& command) { return std::system(("{ " + command + "; } >/dev/null 2>&1").c_str()) == 0; }

void measure(const char* what, const std::string& path, int runs)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::printf("  %s: cannot open %s\n", what, path.c_str());
        return;
    }
    std::int64_t size = 0;
    platform::volumeSize(fd, size);
    std::vector<double> ms;
    std::size_t regions = 0;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        regions = layout::probe(fd, size).regions().size();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    ::close(fd);
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[static_cast<std::size_t>(q * double(ms.size() - 1))]; };
    std::printf("  %-40s %8.2f ms  (%.2f-%.2f), %zu regions\n", what, at(0.5), at(0.1), at(0.9), regions);
}

} // namespace

int main(int argc, char* argv[])
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    char folder[] = "/tmp/morvane-bench-XXXXXX";
    if (!::mkdtemp(folder))
        return 1;
    const std::string huge = std::string(folder) + "/huge.img";
    const std::string small = std::string(folder) + "/small.img";
    std::printf("layout probe, %d runs each (median, 10th-90th percentile)\n", runs);
    if (run("truncate -s 4T " + huge) && run("sgdisk -n1:2048:+1T -c1:one -n2:0:+1T -c2:two -n3:0:0 -c3:three " + huge))
        measure("4 TiB sparse image, GPT, 3 partitions", huge, runs);
    else
        std::printf("  4 TiB image: sgdisk or a sparse file is not to be had here\n");
    if (::geteuid() == 0 && run("truncate -s 64M " + small)
        && run("sgdisk -n1:2048:+16M -t1:8300 -n2:0:+16M -t2:0700 -n3:0:+16M -t3:0700 " + small)) {
        run("truncate -s 16M " + small + ".p && mkfs.ext4 -q " + small + ".p && dd if=" + small + ".p of=" + small
            + " bs=512 seek=2048 conv=notrunc");
        run("truncate -s 16M " + small + ".q && mkfs.vfat " + small + ".q && dd if=" + small + ".q of=" + small
            + " bs=512 seek=34816 conv=notrunc");
        char loop[64] = {};
        if (FILE* losetup = ::popen(("losetup --find --show " + small + " 2>/dev/null").c_str(), "r")) {
            if (std::fscanf(losetup, "%63s", loop) != 1)
                loop[0] = '\0';
            ::pclose(losetup);
        }
        if (loop[0]) {
            measure("loop device, 64 MiB GPT, ext4 + FAT", loop, runs);
            run(std::string("losetup -d ") + loop);
        }
    }
    run(std::string("rm -rf ") + folder);
    return 0;
}
