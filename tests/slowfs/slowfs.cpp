// A file system for the tests: one read-only file, disk.img, whose bytes are the fixture
// blocks (byte i of block n is (n * 7 + i) mod 256) and whose reads of chosen blocks are slow
// or fail, the way a failing disk behaves.
//     morvane_slowfs MOUNTPOINT --blocks N [--extra BYTES] [--slow BLOCK:MS]... [--fail BLOCK]...
//                   [--no-interrupts]
//     morvane_slowfs MOUNTPOINT --image FILE [--slow ...] [--fail ...] [--no-interrupts]
// With --image, the bytes are those of FILE (a disk image made by the real tools) instead.
// Beside it, target.img takes writes (and keeps nothing of them); with --hold-writes each write
// waits until the file system gets SIGUSR2, printing "writing N" (N: its offset) as it begins and
// "written N" as it returns: a target that does not answer.
// Prints "reading N" (N: the first block of the read) when a read begins, and "served N" or
// "failed N" when it is answered. Reads go straight to it (no page cache, no readahead), each
// of exactly the bytes asked for, so that one slow block holds up only the reads that include
// it; several reads are served at once. A read whose reader is killed is interrupted, so that
// a program that ends during a slow read can end; with --no-interrupts it is not, as on a real
// disk stuck in its retries: the reader cannot end, not even killed, until the read returns. Every user may read the file. Runs in the
// foreground until unmounted or ended by a signal.
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* FileName = "/disk.img";
constexpr const char* TargetName = "/target.img";

struct Disk {
    std::int64_t size = 0;
    std::map<std::int64_t, long> slowMs; // block -> how long each read of it takes
    std::set<std::int64_t> failing;      // blocks whose reads fail with EIO
    int image = -1;                      // the file whose bytes it serves; -1: the fixture blocks
};
Disk disk;

std::int64_t targetSize = 0;
bool holdWrites = false;
volatile sig_atomic_t writesReleased = 0;

int getattr(const char* path, struct stat* info, fuse_file_info*)
{
    std::memset(info, 0, sizeof *info);
    if (std::strcmp(path, "/") == 0) {
        info->st_mode = S_IFDIR | 0755;
        info->st_nlink = 2;
        return 0;
    }
    if (std::strcmp(path, TargetName) == 0) {
        info->st_mode = S_IFREG | 0666;
        info->st_nlink = 1;
        info->st_size = targetSize;
        return 0;
    }
    if (std::strcmp(path, FileName) != 0)
        return -ENOENT;
    info->st_mode = S_IFREG | 0644;
    info->st_nlink = 1;
    info->st_size = disk.size;
    return 0;
}

int truncate(const char* path, off_t size, fuse_file_info*)
{
    if (std::strcmp(path, TargetName) != 0)
        return std::strcmp(path, FileName) == 0 ? -EROFS : -ENOENT;
    targetSize = size;
    return 0;
}

int write(const char* path, const char*, size_t size, off_t offset, fuse_file_info*)
{
    if (std::strcmp(path, TargetName) != 0)
        return -EROFS;
    std::printf("writing %lld\n", static_cast<long long>(offset));
    std::fflush(stdout);
    while (holdWrites && !writesReleased)
        usleep(10000);
    if (offset + static_cast<off_t>(size) > targetSize)
        targetSize = offset + static_cast<off_t>(size);
    std::printf("written %lld\n", static_cast<long long>(offset));
    std::fflush(stdout);
    return static_cast<int>(size);
}

int fsync(const char*, int, fuse_file_info*) { return 0; }

int readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags)
{
    if (std::strcmp(path, "/") != 0)
        return -ENOENT;
    fill(buffer, ".", nullptr, 0, fuse_fill_dir_flags(0));
    fill(buffer, "..", nullptr, 0, fuse_fill_dir_flags(0));
    fill(buffer, FileName + 1, nullptr, 0, fuse_fill_dir_flags(0));
    fill(buffer, TargetName + 1, nullptr, 0, fuse_fill_dir_flags(0));
    return 0;
}

int open(const char* path, fuse_file_info* file)
{
    if (std::strcmp(path, TargetName) == 0) {
        file->direct_io = 1; // every write reaches this program, and waits for it
        return 0;
    }
    if (std::strcmp(path, FileName) != 0)
        return -ENOENT;
    if ((file->flags & O_ACCMODE) != O_RDONLY)
        return -EROFS;
    file->direct_io = 1; // every read reaches this program, with the offset and size asked for
    return 0;
}

// Sleeps `ms`; false if the read was interrupted meanwhile (its reader was killed), as a
// device driver gives up a command for a process that is going.
bool pause(long ms)
{
    timespec left{ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        if (fuse_interrupted())
            return false;
    }
    return true;
}

int read(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info*)
{
    if (std::strcmp(path, FileName) != 0)
        return -ENOENT;
    if (offset >= disk.size)
        return 0;
    if (static_cast<std::int64_t>(size) > disk.size - offset)
        size = static_cast<size_t>(disk.size - offset);
    const std::int64_t first = offset / 512;
    const std::int64_t last = (offset + static_cast<std::int64_t>(size) - 1) / 512;
    std::printf("reading %lld\n", static_cast<long long>(first));
    std::fflush(stdout);
    for (std::int64_t block = first; block <= last; ++block) {
        if (const auto slow = disk.slowMs.find(block); slow != disk.slowMs.end() && !pause(slow->second)) {
            std::printf("interrupted %lld\n", static_cast<long long>(block));
            std::fflush(stdout);
            return -EINTR;
        }
        if (disk.failing.count(block)) {
            std::printf("failed %lld\n", static_cast<long long>(block));
            std::fflush(stdout);
            return -EIO;
        }
    }
    if (disk.image >= 0) {
        for (size_t done = 0; done < size;) {
            const ssize_t got = pread(disk.image, buffer + done, size - done, offset + static_cast<off_t>(done));
            if (got <= 0)
                return -EIO;
            done += static_cast<size_t>(got);
        }
    }
    for (size_t i = 0; i < size && disk.image < 0; ++i) {
        const std::int64_t at = offset + static_cast<std::int64_t>(i);
        buffer[i] = static_cast<char>(((at / 512) * 7 + at % 512) & 0xFF);
    }
    // Tests wait for this line to know that a slow read has been answered.
    std::printf("served %lld\n", static_cast<long long>(first));
    std::fflush(stdout);
    return static_cast<int>(size);
}

bool answerInterrupts = true;

void* init(fuse_conn_info*, fuse_config* config)
{
    if (!answerInterrupts)
        return nullptr;
    // A read whose reader is killed is interrupted: the thread serving it gets SIGUSR1, which
    // ends its sleep (see main).
    config->intr = 1;
    config->intr_signal = SIGUSR1;
    return nullptr;
}

void interrupted(int) {}

void released(int) { writesReleased = 1; }

int usage()
{
    std::fprintf(stderr, "usage: morvane_slowfs MOUNTPOINT --blocks N [--extra BYTES] "
                         "[--slow BLOCK:MS]... [--fail BLOCK]... [--no-interrupts]\n"
                         "       morvane_slowfs MOUNTPOINT --image FILE [--slow BLOCK:MS]... [--fail BLOCK]...\n");
    return 2;
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc < 2)
        return usage();
    std::int64_t blocks = -1;
    std::int64_t extra = 0;
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--no-interrupts") {
            answerInterrupts = false;
            continue;
        }
        if (option == "--hold-writes") {
            holdWrites = true;
            continue;
        }
        if (i + 1 >= argc)
            return usage();
        const char* value = argv[++i];
        if (option == "--blocks") {
            blocks = std::atoll(value);
        } else if (option == "--image") {
            disk.image = ::open(value, O_RDONLY | O_CLOEXEC);
            struct stat info {};
            if (disk.image < 0 || fstat(disk.image, &info) != 0) {
                std::perror(value);
                return 1;
            }
            blocks = info.st_size / 512;
            extra = info.st_size % 512;
        } else if (option == "--extra") {
            extra = std::atoll(value);
        } else if (option == "--slow") {
            long long block = 0;
            long ms = 0;
            if (std::sscanf(value, "%lld:%ld", &block, &ms) != 2)
                return usage();
            disk.slowMs[block] = ms;
        } else if (option == "--fail") {
            disk.failing.insert(std::atoll(value));
        } else {
            return usage();
        }
    }
    if (blocks < 0)
        return usage();
    disk.size = blocks * 512 + extra;

    // SIGUSR1 only wakes the thread it is sent to: no restart, so its sleep returns EINTR. (The
    // library installs its own handler only when told before it starts, which init is not.)
    struct sigaction wake {};
    wake.sa_handler = interrupted;
    sigemptyset(&wake.sa_mask);
    sigaction(SIGUSR1, &wake, nullptr);
    struct sigaction release {};
    release.sa_handler = released;
    sigemptyset(&release.sa_mask);
    sigaction(SIGUSR2, &release, nullptr);

    fuse_operations operations{};
    operations.init = init;
    operations.getattr = getattr;
    operations.readdir = readdir;
    operations.open = open;
    operations.read = read;
    operations.write = write;
    operations.truncate = truncate;
    operations.fsync = fsync;
    std::vector<char*> fuseArgs = {argv[0], const_cast<char*>("-f"), argv[1], const_cast<char*>("-o"),
                                   const_cast<char*>("allow_other,fsname=morvane-slowfs")};
    return fuse_main(static_cast<int>(fuseArgs.size()), fuseArgs.data(), &operations, nullptr);
}
