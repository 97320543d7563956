#pragma once

#include "reader/sources/Source.h"

#include <cstdint>
#include <memory>

namespace reader {

// A part of another source, [start, start + length), read as a disk of its own: a partition, the
// data area of a container, a logical volume's extent.
class RegionSource final : public Source {
public:
    RegionSource(std::shared_ptr<const Source> outer, std::int64_t start, std::int64_t length);

    // The region's length, or less where the outer source ends first.
    std::int64_t size() const override;
    void forget(std::int64_t offset, std::size_t length) const override { outer->forget(start + offset, length); }
    std::string lost() const override { return outer->lost(); }

    // Where byte `offset` of the region lies in the outer source.
    std::int64_t outerOffset(std::int64_t offset) const { return start + offset; }

protected:
    long long readInside(std::int64_t offset, char* buffer, std::size_t length, int& error) const override;

private:
    const std::shared_ptr<const Source> outer;
    const std::int64_t start;
    const std::int64_t length;
};

// Another source's bytes changed on their way, unit by unit (sectors decrypted, for one): each
// read takes whole units of the outer source, and transform() is given each with its number.
class TransformSource : public Source {
public:
    TransformSource(std::shared_ptr<const Source> outer, std::size_t unit);

    std::int64_t size() const override { return outer->size(); }
    void forget(std::int64_t offset, std::size_t length) const override { outer->forget(offset, length); }
    std::string lost() const override { return outer->lost(); }
    std::size_t unitBytes() const { return unit; }

protected:
    // Changes `length` bytes of unit `number` (the last unit may be short) in place; false with
    // a system error number in `error` when it cannot.
    virtual bool transform(std::int64_t number, std::uint8_t* bytes, std::size_t length, int& error) const = 0;
    long long readInside(std::int64_t offset, char* buffer, std::size_t length, int& error) const override;

private:
    const std::shared_ptr<const Source> outer;
    const std::size_t unit;
};

} // namespace reader
