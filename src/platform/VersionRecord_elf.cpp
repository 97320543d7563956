#include "VersionRecord.h"

#include <cerrno>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace platform {

namespace {

// Executables are a few MiB; anything far larger is not one of ours.
constexpr std::uint64_t MaxFileSize = 256u << 20;

// Reads pieces of an ELF file: from bytes in memory, or from the file itself, where only the
// headers and the note sections are read (an executable with its debugging information is tens
// of MiB, and the program reads its own at every start).
class Reader {
public:
    // Copies `length` bytes at `offset` (which lie inside the data) to `out`.
    using Fetch = std::function<bool(std::uint64_t offset, void* out, std::size_t length)>;

    Reader(Fetch fetch, std::uint64_t size, bool swap)
        : fetch(std::move(fetch)), size(size), swap(swap)
    {
    }

    // Copies a T at `offset` if it lies wholly inside the data.
    template <class T> bool read(std::uint64_t offset, T& out) const
    {
        return contains(offset, sizeof(T)) && fetch(offset, &out, sizeof(T));
    }
    template <class T> T fix(T value) const
    {
        if (!swap)
            return value;
        T result = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i)
            result = static_cast<T>((result << 8) | ((value >> (8 * i)) & 0xFF));
        return result;
    }
    bool contains(std::uint64_t offset, std::uint64_t length) const
    {
        return offset <= size && length <= size - offset;
    }

private:
    Fetch fetch;
    std::uint64_t size;
    bool swap;
};

std::uint64_t alignUp4(std::uint64_t n) { return (n + 3) & ~std::uint64_t{3}; }

// Walks the notes of one note section.
std::optional<FileVersion> searchNotes(const Reader& reader, std::uint64_t offset, std::uint64_t length)
{
    if (!reader.contains(offset, length))
        return std::nullopt;
    const std::uint64_t end = offset + length;
    while (end - offset >= sizeof(Elf32_Nhdr)) { // both ELF classes use 32-bit note headers
        Elf32_Nhdr header;
        if (!reader.read(offset, header))
            return std::nullopt;
        const std::uint64_t nameSize = reader.fix(header.n_namesz);
        const std::uint64_t descSize = reader.fix(header.n_descsz);
        const std::uint64_t nameAt = offset + sizeof header;
        const std::uint64_t descAt = nameAt + alignUp4(nameSize);
        const std::uint64_t next = descAt + alignUp4(descSize);
        if (next > end)
            return std::nullopt;
        char name[sizeof VersionNoteName];
        if (reader.fix(header.n_type) == VersionNoteType && nameSize == sizeof VersionNoteName
            && descSize == 2 * sizeof(std::uint32_t) && reader.read(nameAt, name)
            && std::memcmp(name, VersionNoteName, sizeof VersionNoteName) == 0) {
            std::uint32_t words[2];
            if (!reader.read(descAt, words))
                return std::nullopt;
            return FileVersion{reader.fix(words[0]), reader.fix(words[1])};
        }
        offset = next;
    }
    return std::nullopt;
}

template <class Ehdr, class Shdr>
std::optional<FileVersion> searchSections(const Reader& reader)
{
    Ehdr header;
    if (!reader.read(0, header))
        return std::nullopt;
    const std::uint64_t tableAt = reader.fix(header.e_shoff);
    const std::uint64_t entrySize = reader.fix(header.e_shentsize);
    const std::uint64_t count = reader.fix(header.e_shnum);
    if (tableAt == 0 || entrySize != sizeof(Shdr) || !reader.contains(tableAt, count * entrySize))
        return std::nullopt;
    for (std::uint64_t i = 0; i < count; ++i) {
        Shdr section;
        if (!reader.read(tableAt + i * entrySize, section))
            return std::nullopt;
        if (reader.fix(section.sh_type) != SHT_NOTE)
            continue;
        if (auto found = searchNotes(reader, reader.fix(section.sh_offset), reader.fix(section.sh_size)))
            return found;
    }
    return std::nullopt;
}

std::optional<FileVersion> searchFile(const Reader::Fetch& fetch, std::uint64_t size)
{
    unsigned char ident[EI_NIDENT];
    if (size < EI_NIDENT || !fetch(0, ident, EI_NIDENT) || std::memcmp(ident, ELFMAG, SELFMAG) != 0)
        return std::nullopt;
    const unsigned char order = ident[EI_DATA];
    if (order != ELFDATA2LSB && order != ELFDATA2MSB)
        return std::nullopt;
    const bool hostIsLittle = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
    const Reader reader(fetch, size, (order == ELFDATA2LSB) != hostIsLittle);
    switch (ident[EI_CLASS]) {
    case ELFCLASS32:
        return searchSections<Elf32_Ehdr, Elf32_Shdr>(reader);
    case ELFCLASS64:
        return searchSections<Elf64_Ehdr, Elf64_Shdr>(reader);
    default:
        return std::nullopt;
    }
}

} // namespace

std::optional<FileVersion> findVersionRecord(const unsigned char* data, std::size_t size)
{
    return searchFile(
        [data](std::uint64_t offset, void* out, std::size_t length) {
            std::memcpy(out, data + offset, length);
            return true;
        },
        size);
}

std::string GetFileVersion(const std::string& fileName)
{
    // Only a regular file is read: a FIFO or a device named here never blocks the caller.
    const int fd = ::open(fileName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return {};
    struct stat info {};
    std::optional<FileVersion> version;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) <= MaxFileSize)
        version = searchFile(
            [fd](std::uint64_t offset, void* out, std::size_t length) {
                auto* to = static_cast<char*>(out);
                while (length > 0) {
                    const ssize_t n = ::pread(fd, to, length, static_cast<off_t>(offset));
                    if (n < 0 && errno == EINTR)
                        continue;
                    if (n <= 0)
                        return false; // an error, or the file shrank meanwhile
                    to += n;
                    offset += static_cast<std::uint64_t>(n);
                    length -= static_cast<std::size_t>(n);
                }
                return true;
            },
            static_cast<std::uint64_t>(info.st_size));
    ::close(fd);
    if (!version)
        return {};
    return std::to_string(version->fileVersionMS >> 16) + "." + std::to_string(version->fileVersionMS & 0xFFFF)
           + "." + std::to_string(version->fileVersionLS >> 16) + "." + std::to_string(version->fileVersionLS & 0xFFFF);
}

} // namespace platform
