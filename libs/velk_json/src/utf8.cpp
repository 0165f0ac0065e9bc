#include <velk/json/utf8.hpp>

#include <bit>
#include <cstdint>
#include <cstring>

namespace velk_json::utf8 {
namespace {

// Bytes of plain ASCII from i on, eight at a time.
std::size_t ascii_run(std::string_view s, std::size_t i) {
    const std::size_t start = i;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        if (const std::uint64_t high = w & 0x8080808080808080ull)
            return i - start + static_cast<std::size_t>(std::countr_zero(high) / 8);
    }
    return i - start;
}

// The sequence at s[i]: when ok, its length; otherwise the length of the maximal invalid
// subpart there, with truncated set when the input ends inside a sequence that could still
// be valid.
struct Step {
    bool ok;
    std::size_t len;
    bool truncated;
};

Step step(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return {true, 1, false};
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) need = 2, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC) need = 2;
    else if (c == 0xED) need = 2, hi = 0x9F;
    else if (c >= 0xEE && c <= 0xEF) need = 2;
    else if (c == 0xF0) need = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) need = 3, hi = 0x8F;
    else return {false, 1, false};
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return {false, k, true};
        const unsigned char t = b(i + k);
        const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (t < l || t > h) return {false, k, false};
    }
    return {true, need + 1, false};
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

}  // namespace velk_json::utf8
