#pragma once

#include "protocol/Messages.h"
#include "protocol/Wire.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

// The two walks over a message's description: one writes its fields, the other reads them back
// and checks each against its range. For the protocol's own units (the messages, the job
// family and its kinds' traits), not for those who send or receive.
namespace protocol::describe {

template <class T> using Bound = std::type_identity_t<T>;
template <class T> constexpr T lowest() { return std::numeric_limits<T>::lowest(); }
template <class T> constexpr T highest() { return std::numeric_limits<T>::max(); }

// Writes a message's fields in the order its description gives them. Ranges and checks are
// the reader's: what this side sends is its own.
class Writer {
public:
    static constexpr bool Reading = false;

    template <class T> void number(const T& v, Bound<T> = lowest<T>(), Bound<T> = highest<T>())
    {
        static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
        const auto raw = static_cast<std::make_unsigned_t<T>>(v);
        if constexpr (sizeof(T) == 1)
            out.u8(raw);
        else if constexpr (sizeof(T) == 2)
            out.u16(raw);
        else if constexpr (sizeof(T) == 4)
            out.u32(raw);
        else
            out.u64(raw);
    }
    void flag(bool v) { out.boolean(v); }
    template <class E> void choice(E v, E /*last*/) { out.u8(static_cast<std::uint8_t>(v)); }
    // A text longer than the reader takes is cut to what it takes.
    void text(const std::string& s, std::size_t max) { out.blob(s.data(), std::min(s.size(), max)); }
    void bytes(const std::vector<std::uint8_t>& b, std::size_t /*max*/) { out.blob(b.data(), b.size()); }
    // The first `count` bytes of `data`.
    void blob(const std::uint8_t* data, int count, int max) { out.blob(data, static_cast<std::size_t>(std::clamp(count, 0, max))); }
    template <class T, class F> void list(const std::vector<T>& items, std::size_t /*minItemBytes*/, F describe,
                                          std::size_t /*maxItems*/ = highest<std::size_t>())
    {
        out.u32(static_cast<std::uint32_t>(items.size()));
        for (const T& item : items)
            describe(*this, item);
    }
    template <class T, class F> void optional(const std::optional<T>& v, F describe)
    {
        flag(v.has_value());
        if (v)
            describe(*this, *v);
    }
    template <class T, class F> void shared(const std::shared_ptr<const T>& v, F describe) { describe(*this, *v); }
    template <class P> void check(P) {}
    bool otherBuild(const std::string&) { return false; }

    wire::Encoder out;
};

// Reads the fields in the same order, and checks each against its range and the message's
// checks: the first that fails fails the payload.
class Reader {
public:
    static constexpr bool Reading = true;

    explicit Reader(const wire::Frame& frame)
        : in(frame.payload.data(), frame.payload.size())
    {
    }

    template <class T> void number(T& v, Bound<T> low = lowest<T>(), Bound<T> high = highest<T>())
    {
        static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
        using U = std::make_unsigned_t<T>;
        if constexpr (sizeof(T) == 1)
            v = static_cast<T>(static_cast<U>(in.u8()));
        else if constexpr (sizeof(T) == 2)
            v = static_cast<T>(static_cast<U>(in.u16()));
        else if constexpr (sizeof(T) == 4)
            v = static_cast<T>(static_cast<U>(in.u32()));
        else
            v = static_cast<T>(static_cast<U>(in.u64()));
        if (v < low || v > high)
            in.fail();
    }
    void flag(bool& v) { v = in.boolean(); }
    template <class E> void choice(E& v, E last)
    {
        const std::uint8_t raw = in.u8();
        if (raw > static_cast<std::uint8_t>(last))
            in.fail();
        v = static_cast<E>(raw);
    }
    void text(std::string& s, std::size_t max) { s = in.string(max); }
    void bytes(std::vector<std::uint8_t>& b, std::size_t max) { b = in.bytes(max); }
    void blob(std::uint8_t* data, int& count, int max)
    {
        const std::vector<std::uint8_t> b = in.bytes(static_cast<std::size_t>(max));
        std::copy(b.begin(), b.end(), data);
        count = static_cast<int>(b.size());
    }
    template <class T, class F> void list(std::vector<T>& items, std::size_t minItemBytes, F describe,
                                          std::size_t maxItems = highest<std::size_t>())
    {
        // The count is checked against the bytes there are before anything is set aside.
        const std::size_t n = in.count(minItemBytes);
        if (n > maxItems)
            in.fail();
        items.clear();
        if (in.failed())
            return;
        items.reserve(n);
        for (std::size_t i = 0; i < n && !in.failed(); ++i) {
            T item{};
            describe(*this, item);
            items.push_back(std::move(item));
        }
    }
    template <class T, class F> void optional(std::optional<T>& v, F describe)
    {
        bool present = false;
        flag(present);
        if (!present)
            return;
        T value{};
        describe(*this, value);
        v = std::move(value);
    }
    template <class T, class F> void shared(std::shared_ptr<const T>& v, F describe)
    {
        auto value = std::make_shared<T>();
        describe(*this, *value);
        v = std::move(value);
    }
    // A check of values read so far, asked only while the payload is sound.
    template <class P> void check(P holds)
    {
        if (!in.failed() && !holds())
            in.fail();
    }
    // A hello of another build: what follows is not this build's to read.
    bool otherBuild(const std::string& id)
    {
        restIsOthers = !in.failed() && id != buildId();
        return restIsOthers;
    }

    bool whole() const { return restIsOthers ? !in.failed() : in.done(); }

private:
    wire::Decoder in;
    bool restIsOthers = false;
};

} // namespace protocol::describe
