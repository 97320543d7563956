#pragma once

#include <utility>
#include <variant>

namespace core {

// Why a call failed: the system error number, and what was being done ("reading the E01
// image"), for whoever says it.
struct Failure {
    int error = 0;
    const char* doing = "";
};

// What a call gives: its value, or why it failed.
template <class T> class [[nodiscard]] Result {
public:
    Result(T value)
        : held(std::move(value))
    {
    }
    Result(Failure failure)
        : held(failure)
    {
    }

    bool ok() const { return std::holds_alternative<T>(held); }
    explicit operator bool() const { return ok(); }
    // The value; only when ok().
    const T& value() const { return std::get<T>(held); }
    const T& operator*() const { return value(); }
    // The value, or `otherwise` when it failed.
    T valueOr(T otherwise) const { return ok() ? value() : std::move(otherwise); }
    // The system error number (0 when it did not fail), and what was being done.
    int error() const { return ok() ? 0 : std::get<Failure>(held).error; }
    const char* doing() const { return ok() ? "" : std::get<Failure>(held).doing; }

private:
    std::variant<T, Failure> held;
};

} // namespace core
