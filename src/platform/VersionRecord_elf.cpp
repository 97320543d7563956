#include "VersionRecord.h"

#include "RegularFile.h"

#include <cstring>
#include <elf.h>

namespace platform {

namespace {

// Executables are a few MiB; anything far larger is not one of ours.
constexpr std::uint64_t MaxFileSize = 256u << 20;

class Reader {
public:
    Reader(const unsigned char* data, std::size_t size, bool swap)
        : data(data), size(size), swap(swap)
    {
    }

    // Copies a T at `offset` if it lies wholly inside the data.
    template <class T> bool read(std::uint64_t offset, T& out) const
    {
        if (offset > size || sizeof(T) > size - offset)
            return false;
        std::memcpy(&out, data + offset, sizeof(T));
        return true;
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
    const unsigned char* at(std::uint64_t offset) const { return data + offset; }

private:
    const unsigned char* data;
    std::size_t size;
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
        reader.read(offset, header);
        const std::uint64_t nameSize = reader.fix(header.n_namesz);
        const std::uint64_t descSize = reader.fix(header.n_descsz);
        const std::uint64_t nameAt = offset + sizeof header;
        const std::uint64_t descAt = nameAt + alignUp4(nameSize);
        const std::uint64_t next = descAt + alignUp4(descSize);
        if (next > end)
            return std::nullopt;
        if (reader.fix(header.n_type) == VersionNoteType && nameSize == sizeof VersionNoteName
            && std::memcmp(reader.at(nameAt), VersionNoteName, sizeof VersionNoteName) == 0
            && descSize == 2 * sizeof(std::uint32_t)) {
            std::uint32_t words[2];
            reader.read(descAt, words);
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
        reader.read(tableAt + i * entrySize, section);
        if (reader.fix(section.sh_type) != SHT_NOTE)
            continue;
        if (auto found = searchNotes(reader, reader.fix(section.sh_offset), reader.fix(section.sh_size)))
            return found;
    }
    return std::nullopt;
}

} // namespace

std::optional<FileVersion> findVersionRecord(const unsigned char* data, std::size_t size)
{
    if (size < EI_NIDENT || std::memcmp(data, ELFMAG, SELFMAG) != 0)
        return std::nullopt;
    const unsigned char order = data[EI_DATA];
    if (order != ELFDATA2LSB && order != ELFDATA2MSB)
        return std::nullopt;
    const bool hostIsLittle = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
    const Reader reader(data, size, (order == ELFDATA2LSB) != hostIsLittle);
    switch (data[EI_CLASS]) {
    case ELFCLASS32:
        return searchSections<Elf32_Ehdr, Elf32_Shdr>(reader);
    case ELFCLASS64:
        return searchSections<Elf64_Ehdr, Elf64_Shdr>(reader);
    default:
        return std::nullopt;
    }
}

std::string GetFileVersion(const std::string& fileName)
{
    const std::optional<std::string> bytes = readRegularFile(fileName, MaxFileSize);
    if (!bytes)
        return {};
    const std::optional<FileVersion> version =
        findVersionRecord(reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size());
    if (!version)
        return {};
    return std::to_string(version->fileVersionMS >> 16) + "." + std::to_string(version->fileVersionMS & 0xFFFF)
           + "." + std::to_string(version->fileVersionLS >> 16) + "." + std::to_string(version->fileVersionLS & 0xFFFF);
}

} // namespace platform
