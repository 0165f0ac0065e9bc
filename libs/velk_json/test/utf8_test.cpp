#include <velk/json/utf8.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

namespace utf8 = velk::json::utf8;

const std::string fffd = "\xEF\xBF\xBD";

struct CheckCase {
    std::string bytes;
    std::optional<std::size_t> index;      // nothing: valid
    std::optional<std::size_t> error_len;  // nothing: the input ends inside a sequence
};

TEST(Utf8, CheckFindsFirstInvalidSequence) {
    const CheckCase cases[] = {
        {"", {}, {}},
        {"plain ascii", {}, {}},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", {}, {}},  // é € 😀 U+10FFFF
        {"abc\xFF", 3, 1},
        {"a\x80", 1, 1},                   // stray continuation byte
        {"\xC0\xAF", 0, 1},                // overlong
        {"\xE0\x80\x80", 0, 1},            // overlong three-byte form
        {"xy\xED\xA0\x80", 2, 1},          // surrogate
        {"\xF4\x90\x80\x80", 0, 1},        // above U+10FFFF
        {"\xE2\x82x", 0, 2},               // cut short by an ASCII byte
        {"\xF0\x9F\x98z", 0, 3},
        {"ok\xC3", 2, {}},                 // input ends inside a sequence
        {"ok\xF0\x9F\x98", 2, {}},
        {"\xC3\xA9\xC3(", 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        const auto err = utf8::check(c.bytes);
        EXPECT_EQ(utf8::valid(c.bytes), !c.index);
        if (!c.index) {
            EXPECT_FALSE(err);
            continue;
        }
        ASSERT_TRUE(err);
        EXPECT_EQ(err->valid_up_to, *c.index);
        EXPECT_EQ(err->error_len, c.error_len);
        EXPECT_NE(err->message().find("index " + std::to_string(*c.index)), std::string::npos) << err->message();
    }
}

TEST(Utf8, LossyReplacesEachMaximalSubpart) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"h\xC3\xA9llo \xF0\x9F\x98\x80", "h\xC3\xA9llo \xF0\x9F\x98\x80"},
        {"a\xFF" "b", "a" + fffd + "b"},
        {"\xE2\x82x", fffd + "x"},                       // one truncated sequence, one replacement
        {"\xF0\x9F\x98", fffd},                          // truncated at the end
        {"\xC0\xAF", fffd + fffd},                       // C0 never starts a sequence
        {"\xED\xA0\x80", fffd + fffd + fffd},            // surrogates: ED A0 is not a valid prefix
        {"\xF0\x80\x80", fffd + fffd + fffd},
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"\x80\x80", fffd + fffd},
        {"\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", fffd + fffd + fffd + fffd + "A"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(utf8::lossy(in), out) << testing::PrintToString(in);
}

TEST(Utf8, EscapedShowsEachInvalidByte) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"h\xC3\xA9llo", "h\xC3\xA9llo"},
        {"a\xFF" "b", "a\\xFFb"},
        {"\xE2\x82x", "\\xE2\\x82x"},  // a truncated sequence: each of its bytes
        {"ok\xF0\x9F\x98", "ok\\xF0\\x9F\\x98"},
        {"\xC0\xAF", "\\xC0\\xAF"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(utf8::escaped(in), out) << testing::PrintToString(in);
        EXPECT_TRUE(utf8::valid(utf8::escaped(in)));
    }
}

}  // namespace
