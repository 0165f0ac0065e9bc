#pragma once
// The one-line error of everything in the suite, calls or no calls: a value, never thrown
// across a library's boundary.

#include <boost/system/result.hpp>

#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>

namespace velk::base {

/// A general error carrying one line of text; a call's error (velk::openrpc::OpenRpcError) passes into
/// it as its text form.
/// A text becomes one only through `msg`, so that an Outcome<std::string> (or of anything else
/// built from text) takes a plain string as its value.
struct Error {
    std::string message;

    Error() = default;

    static Error msg(std::string m) {
        Error e;
        e.message = std::move(m);
        return e;
    }

    friend bool operator==(const Error&, const Error&) = default;
};

inline std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.message; }

[[noreturn]] inline void throw_exception_from_error(const Error& e, const boost::source_location&) {
    throw std::runtime_error(e.message);
}

template <class T = void>
using Outcome = boost::system::result<T, Error>;

}  // namespace velk::base
