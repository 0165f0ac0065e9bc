#include <velk/json/utf8.hpp>

#include <bit>
#include <cstdint>
#include <cstring>

namespace velk::json::utf8 {
namespace {

// Bytes of plain ASCII from i on, eight at a time.
std::size_t ascii_run(std::string_view s, std::size_t i) {
    const std::size_t start = i;
    // Up to seven bytes at the end are left over; check() takes those one by one through step().
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        // A non-ASCII byte leaves its top bit set. With the first byte in memory lowest
        // (little-endian), a third byte of 0xC3 sets bit 23, and 23 / 8 = 2 bytes precede it.
        if (const std::uint64_t high = w & 0x8080808080808080ull)
            return i - start + static_cast<std::size_t>(std::countr_zero(high) / 8);
    }
    return i - start;
}

// Whether some valid sequence begins with `start` (of 1 to 3 bytes, its lead 0x80 or above):
// whether it is valid once padded with continuation bytes. Every range a lead byte allows its
// second byte holds 0x8F or 0xA0, so trying both pads for a missing second byte is enough.
bool begins_valid(std::string_view start) {
    for (const char second : {'\x8F', '\xA0'}) {
        for (std::size_t length = 2; length <= 4; ++length) {
            if (length <= start.size()) continue;
            char padded[4] = {'\x80', '\x80', '\x80', '\x80'};
            start.copy(padded, start.size());
            if (start.size() < 2) padded[1] = second;
            if (sequence_length({padded, length}) == length) return true;
        }
    }
    return false;
}

// The sequence at s[i]: when ok, its length; otherwise the length of the maximal invalid
// subpart there (the longest start of it that a valid sequence begins with, or its first byte),
// with truncated set when the input ends inside a sequence that could still be valid.
struct Step {
    bool ok;
    std::size_t len;
    bool truncated;
};

Step step(std::string_view s, std::size_t i) {
    if (static_cast<unsigned char>(s[i]) < 0x80) return {true, 1, false};
    const std::string_view rest = s.substr(i);
    if (const std::size_t n = sequence_length(rest)) return {true, n, false};
    std::size_t len = 1;
    if (!begins_valid(rest.substr(0, 1))) return {false, 1, false};
    while (len < rest.size() && len < 3 && begins_valid(rest.substr(0, len + 1))) ++len;
    return {false, len, len == rest.size()};
}

}  // namespace

std::string DecodeError::message() const {
    if (!error_len) return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
    return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
           std::to_string(valid_up_to);
}

std::optional<DecodeError> check(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        i += ascii_run(bytes, i);
        if (i == bytes.size()) break;
        const Step st = step(bytes, i);
        if (!st.ok) {
            if (st.truncated) return DecodeError{i, std::nullopt};
            return DecodeError{i, st.len};
        }
        i += st.len;
    }
    return std::nullopt;
}

std::string lossy(std::string_view bytes) {
    std::string out;
    // Only a first guess: one bad byte turns into three.
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Step st = step(bytes, i);
        if (st.ok) out.append(bytes.substr(i, st.len));
        else out.append("\xEF\xBF\xBD");
        i += st.len;
    }
    return out;
}

std::string escaped(std::string_view bytes) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Step st = step(bytes, i);
        if (st.ok) {
            out.append(bytes.substr(i, st.len));
        } else {
            for (std::size_t k = i; k < i + st.len; ++k) {
                const auto b = static_cast<unsigned char>(bytes[k]);
                out.append({'\\', 'x', hex[b >> 4], hex[b & 15]});
            }
        }
        i += st.len;
    }
    return out;
}

}  // namespace velk::json::utf8
