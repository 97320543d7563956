#pragma once

#include "reader/sources/Source.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace reader {

// An Expert Witness image (E01, and its further segments E02, E03, …) read through libewf.
// The segment files come as open descriptors, so that a reader with no right to open a file
// can read them; libewf is asked to read them through handles of our own.
class EwfImage final : public Source {
public:
    // Opens the image whose segment files are `segments` (taken over in any case, in any
    // order: libewf sorts them by the numbers inside). Null, with libewf's reason in `problem`,
    // when they do not make an image.
    static std::unique_ptr<EwfImage> open(const std::vector<int>& segments, std::string& problem);
    ~EwfImage() override;

    std::int64_t size() const override { return mediaSize; }
    protocol::StoredHashes storedHashes() const override;

    const char* whatReadingIs() const override { return "reading the E01 image"; }

protected:
    long long readInside(std::int64_t offset, char* buffer, std::size_t length, int& error) const override;

private:
    struct Library;
    EwfImage() = default;

    std::unique_ptr<Library> library;
    std::int64_t mediaSize = 0;
    std::int64_t sectorBytes = 512;
    mutable std::mutex reading; // one read of the handle at a time
};

} // namespace reader
