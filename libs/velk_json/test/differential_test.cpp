// The lean reader and writer against the nlohmann-based reference, on generated text: the
// same bytes written, or the same message.

#include "document.hpp"

#include <velk/json/writer.hpp>
#include <velk_json_test/reference.hpp>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using velk::json::Json;
using velk::json::Value;

// What a text becomes when read and written with `indent`: "ok " + text, or "error " + message.
// With `sharing`, read and written as the options say (by default as any other text).
std::string lean(std::string_view text, bool reject_duplicates, int indent, const velk::json::Sharing& sharing = {}) {
    auto v = velk::json::parse_json(text, {.reject_duplicate_top_level_members = reject_duplicates, .sharing = sharing});
    if (!v) return "error " + v.error().message;
    auto out = velk::json::write_json(*v, indent, sharing);
    return out ? "ok " + *out : "error " + out.error().message;
}

std::string reference(std::string_view text, bool reject_duplicates, int indent) {
    auto v = velk::json::reference::parse(text, reject_duplicates);
    if (!v) return "error " + v.error().message;
    auto out = velk::json::reference::dump(*v, indent);
    return out ? "ok " + *out : "error " + out.error().message;
}

// Deterministic random JSON text with everything the reader must get right.
class Generator {
public:
    explicit Generator(std::uint32_t seed) : rng_(seed) {}

    std::string document() {
        std::string out;
        space(out);
        value(out, 0);
        space(out);
        return out;
    }

private:
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    bool chance(int percent) { return pick(100) < static_cast<std::size_t>(percent); }

    void space(std::string& out) {
        static const char* const spaces[] = {"", "", "", " ", "\n", "\t", "\r\n  "};
        out += spaces[pick(std::size(spaces))];
    }

    void value(std::string& out, int depth) {
        const std::size_t kind = depth > 6 ? pick(4) : pick(7);
        switch (kind) {
            case 0: return number(out);
            case 1: return string(out);
            case 2: {
                static const char* const words[] = {"true", "false", "null", "{}", "[]", "[ ]", "{ }"};
                out += words[pick(std::size(words))];
                return;
            }
            case 3: return number(out);
            case 4:
            case 5: return object(out, depth);
            default: return array(out, depth);
        }
    }

    void object(std::string& out, int depth) {
        static const char* const names[] = {"a",  "b", "B",  "a", "", "id", "é", "z\\u00e9", "\\u0000", "a\\n",
                                            "aa", "ab", "\\ud83d\\ude00"};
        out += '{';
        const std::size_t n = pick(7);
        for (std::size_t i = 0; i < n; ++i) {
            if (i) out += ',';
            space(out);
            out += '"';
            out += chance(70) ? names[pick(std::size(names))] : std::to_string(pick(50));
            out += '"';
            space(out);
            out += ':';
            space(out);
            value(out, depth + 1);
            space(out);
        }
        out += '}';
    }

    void array(std::string& out, int depth) {
        out += '[';
        const std::size_t n = pick(6);
        for (std::size_t i = 0; i < n; ++i) {
            if (i) out += ',';
            space(out);
            value(out, depth + 1);
            space(out);
        }
        out += ']';
    }

    void string(std::string& out) {
        static const char* const pieces[] = {
            "plain", " ", "\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t", "\\u0001", "\\u001f", "\\u007f",
            "\\u00E9", "\\u20ac", "\\uD834\\uDD1E", "\\ud800\\udc00", "\\udbff\\udfff", "\x7f", "é", "日本",
            "😀", "\xF4\x8F\xBF\xBF", "/", "'", "\\u0000", "x", "0123456789abcdef0123456789"};
        out += '"';
        const std::size_t n = pick(6);
        for (std::size_t i = 0; i < n; ++i) out += pieces[pick(std::size(pieces))];
        out += '"';
    }

    void number(std::string& out) {
        static const char* const fixed[] = {
            "0", "-0", "0.0", "-0.0", "1", "-1", "2147483647", "2147483648", "-2147483648", "-2147483649",
            "4294967295", "4294967296", "9223372036854775807", "9223372036854775808", "-9223372036854775808",
            "-9223372036854775809", "18446744073709551615", "18446744073709551616", "123456789012345678901234567890",
            "1e2", "1E2", "1e+2", "1e-2", "-1.5e300", "1e308", "1.7976931348623157e308", "5e-324", "2.2250738585072014e-308",
            "1e-400", "0.1", "0.30000000000000004", "100000000000000000000", "1e15", "1e16", "1e17", "1.5e-5",
            "0.0001", "0.00001", "123.456", "3.141592653589793238462643383279", "0e0", "-0e-0", "1.0", "10.50",
            // Where a number stops fitting in a node's word, and the edges of exact decimal reading.
            "134217727", "134217728", "-134217728", "-134217729", "268435455", "268435456", "-268435456",
            "9007199254740992.0", "9007199254740993.0", "9007199254740993e-3", "1e22", "1e23", "4.5e22",
            "1e-22", "1e-23", "0.000000000000000000000123", "1234567890123456789.0", "-0.0e5",
            "12345678901234567890e-5", "100000000000000000000e-20", "1e00000000000000000000000001"};
        if (chance(50)) {
            out += fixed[pick(std::size(fixed))];
        } else if (chance(50)) {
            out += std::to_string(static_cast<std::int64_t>(rng_()) - (std::int64_t{1} << 31));
        } else {
            // A random double, written with digits of its own choosing.
            double d;
            do {
                d = std::bit_cast<double>((static_cast<std::uint64_t>(rng_()) << 32) | rng_());
            } while (!std::isfinite(d));
            char buf[64];
            std::snprintf(buf, sizeof buf, chance(50) ? "%.17g" : "%.6e", d);
            out += buf;
        }
    }

    std::mt19937 rng_;
};

// Texts read in parts and arrays written in batches by helper threads from a few bytes on, as
// large ones are; and the same with no thread at all.
const velk::json::Sharing shared_from_few_bytes{.text_bytes = 64, .array_words = 16, .batch_words = 4, .threads = 2};
const velk::json::Sharing alone{.threads = 0};

TEST(Differential, GeneratedDocumentsReadAndWriteAsTheReferenceDoes) {
    for (const bool shared : {false, true}) {
        const auto& sharing = shared ? shared_from_few_bytes : alone;
        Generator gen(2024);
        for (int i = 0; i < 3000; ++i) {
            const std::string text = gen.document();
            SCOPED_TRACE(text);
            const bool reject = i % 2 == 0;
            for (const int indent : {-1, 2}) ASSERT_EQ(lean(text, reject, indent, sharing), reference(text, reject, indent)) << shared;
        }
    }
}

// Large enough for the writer to share the elements of the array out in batches.
TEST(Differential, LargeArraysWriteAsTheReferenceDoes) {
    Generator gen(31);
    std::string text = "[";
    for (int i = 0; i < 40000; ++i) {
        if (i) text += ',';
        text += gen.document();
    }
    text += "]";
    const velk::json::Sharing helped{.threads = 3};
    const auto v = velk::json::parse_json(text, {.sharing = helped});
    ASSERT_TRUE(v) << v.error().message;
    const Json j = velk::json::reference::parse(text).value();
    for (const int indent : {-1, 2}) {
        EXPECT_TRUE(*velk::json::write_json(*v, indent, helped) == *velk::json::reference::dump(j, indent)) << indent;
        EXPECT_TRUE(*velk::json::write_json(*v, indent) == *velk::json::reference::dump(j, indent)) << indent;
    }
    for (const std::size_t chunk : {std::size_t(4096), std::size_t(1) << 20}) {
        std::string joined, pending, error;
        const auto flush = [](void* context, std::string_view piece) { *static_cast<std::string*>(context) += piece; };
        velk::json::TextOut to{pending, flush, &joined, chunk};
        ASSERT_TRUE(velk::json::write_value(to, *v, 2, 0, error, helped)) << error;
        joined += pending;
        EXPECT_TRUE(joined == *velk::json::reference::dump(j, 2)) << chunk;
    }
}

// Large texts are read in parts alongside, each starting where a guess puts an array element:
// guesses inside strings or inner arrays, and parts nested too deep where they are taken in,
// must not change what is read.
TEST(Differential, LargeTextsReadInPartsAsAWhole) {
    std::string tricky = "{\"rows\":[";
    for (int i = 0; i < 40000; ++i) {
        if (i) tricky += ',';
        tricky += R"({"s":"x},{1,2],[3,\"},{\"","n\u00e9":[1,{"a":[2],"b":{}},[3]],"e":"\n"})";
    }
    tricky += "],\"z\":1}";
    const velk::json::ParseOptions helped{.sharing = {.threads = 3}};
    const auto v = velk::json::parse_json(tricky, helped);
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_TRUE(*velk::json::write_json(*v, 2) == Json::parse(tricky).dump(2));

    const auto deep = [](int levels) { return std::string(static_cast<std::size_t>(levels), '[') + "0" + std::string(static_cast<std::size_t>(levels), ']'); };
    const std::string refusal = velk::json::parse_json(deep(velk::json::max_json_depth + 1)).error().message;
    for (const int last : {velk::json::max_json_depth - 1, velk::json::max_json_depth}) {
        std::string text = "[";
        for (int i = 0; i < 3000; ++i) {
            if (i) text += ',';
            text += deep(i == 2900 ? last : 300);
        }
        text += "]";
        const auto r = velk::json::parse_json(text, helped);
        if (last < velk::json::max_json_depth) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_TRUE(*velk::json::write_json(*r, -1) == Json::parse(text).dump(-1));
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, refusal);
        }
    }
}

// Lines indented past what one fixed copy holds (objects and arrays 40 deep), their members in
// order and not, names plain, escaped and long, values of each kind.
TEST(Differential, DeepLinesWriteAsTheReferenceDoes) {
    const std::string members = R"("b":[1,{},"s\n"],"a":null,"é\t":-1.5,")" + std::string(300, 'n') + R"(":"v",)";
    std::string text;
    for (int level = 0; level < 40; ++level) text += level % 2 ? "[7,{" + members + R"("z":)" : "{" + members + R"("z":)";
    text += "0";
    for (int level = 39; level >= 0; --level) text += level % 2 ? "}]" : "}";
    for (const int indent : {-1, 2}) EXPECT_EQ(lean(text, false, indent), reference(text, false, indent));
    std::string in_order;
    for (int level = 0; level < 40; ++level) in_order += R"({"a":1,"b":"x","c":)";
    in_order += "[]" + std::string(40, '}');
    EXPECT_EQ(lean(in_order, false, 2), reference(in_order, false, 2));
}

// Of a repeated name the last member stays, however the repeats fall: next to each other,
// alternating, with containers, escaped names or escaped values between them.
TEST(Differential, RepeatedNamesKeepTheLastMember) {
    const auto many = [](const std::string& member, int n) {
        std::string text = "{";
        for (int i = 0; i < n; ++i) text += (i ? "," : "") + member;
        return text + "}";
    };
    const std::string cases[] = {
        many(R"("":0)", 5000),
        many(R"("a":0,"b":"x","a":1.5,"b":true)", 2000),
        many(R"("a":[1],"a":{"b":2,"b":3})", 500),
        many(R"("ké":1,"ké":"v
","ké":null)", 500),
        many(R"("a":""q"","a":"plain","x":123456789012345678901234567890)", 500),
        R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"a":10})",
        R"({"a":{"z":1,"a":2},"a":{"y":3}})",
        // A large object whose names share their first eight bytes, zeros past a short one's end
        // included, in shuffled order: those are told apart by the rest.
        R"({"x\u0000":1,"xxxxxxxxb":2,"":3,"x":4,"xxxxxxxx":5,"x\u0000\u0000":6,"xxxxxxxxa":7,"\u0000":8,)"
        R"("xxxxxxxx\u0000":9,"x\u0000\u0000\u0000\u0000\u0000\u0000\u0000a":10,"xxxxxxxxab":11,"x\u0000":12,)"
        R"("xxxxxxxxa":13,"x\u0000\u0000\u0000\u0000\u0000\u0000\u0000":14,"é":15,"xxxxxxxxé":16,"xxxxxxxx":17,"x":18})",
    };
    for (const auto& text : cases)
        for (const int indent : {-1, 2}) EXPECT_EQ(lean(text, false, indent), reference(text, false, indent)) << text.substr(0, 80);
}

// Escapes undone by the readers of parts alongside, each string beside another part's: the
// result is the reference's, and (under ThreadSanitizer) no reader reads what another writes.
TEST(Differential, EscapesUndoneAlongsideStayInTheirStrings) {
    std::string text = "[";
    for (int i = 0; i < 70000; ++i) text += i ? ",\"\\n\"" : "\"\\n\"";
    text += "]";
    EXPECT_EQ(lean(text, false, -1, {.text_bytes = 64, .threads = 3}), reference(text, false, -1));
}

TEST(Differential, DamagedDocumentsFailAsTheReferenceDoes) {
    static const char noise[] = {'"', '\\', ',', ':', '[', ']', '{', '}', ' ', '0', '-', 'e', '.', 'u', 'x',
                                 '\x01', '\x7f', '\x80', '\xC3', '\xE2', '\xED', '\xF0', '\xFF'};
    for (const bool shared : {false, true}) {
        const auto& sharing = shared ? shared_from_few_bytes : alone;
        Generator gen(7);
        std::mt19937 rng(11);
        int rejected = 0;
        for (int i = 0; i < 3000; ++i) {
            std::string text = gen.document();
            const std::size_t at = text.empty() ? 0 : rng() % text.size();
            switch (rng() % 4) {
                case 0: text.resize(at); break;
                case 1: text.insert(at, 1, noise[rng() % sizeof noise]); break;
                case 2: if (!text.empty()) text[at] = noise[rng() % sizeof noise]; break;
                default: text.insert(at, text.substr(0, at)); break;
            }
            SCOPED_TRACE(text);
            const auto expected = reference(text, true, 2);
            ASSERT_EQ(lean(text, true, 2, sharing), expected) << shared;
            rejected += expected.starts_with("error ");
        }
        EXPECT_GT(rejected, 1000);  // the damage does reach the error paths
    }
}

TEST(Differential, RefusalsAndErrorsAtTheEdges) {
    const auto nested = [](int depth, std::string inner = "") {
        return std::string(static_cast<std::size_t>(depth), '[') + inner + std::string(static_cast<std::size_t>(depth), ']');
    };
    const std::string cases[] = {
        nested(511), nested(512), nested(513), nested(513, "}"), "[" + nested(600).substr(1, 600) + "x",
        R"({"a":1,"b":{"a":2},"a":3})", R"({"a":1,"a")", R"({"\u00e9":1,"é":2})", R"({"x":1,"x":2,"x")",
        "\xEF\xBB\xBF{\"a\":1}", "\xEF\xBB{}", "1e400", "[1e400]", "-1e400", "1e-400", "[-]", "[01]", "[1.]",
        "[.5]", "[+1]", "[1e]", "[0x1]", "[Infinity]", "[NaN]", "[tru]", "[nul]", "\"\\ud800\"", "\"\\udc00\"",
        "\"\\ud800\\u0041\"", "\"\\uZZZZ\"", "\"\\x\"", "\"\x01\"", "\"\xC0\xAF\"", "\"\xED\xA0\x80\"", "\"\xF5\"",
        "\"a", "", " ", "{asdfasdf,[}", "[1,\n2,,]", "{\"a\":1} x", "\0", std::string("[1]\0", 4), "[1]]",
        "{\"a\" 1}", "{\"a\":}", "{,}", "[,]", "{\"a\":1,}", "[1,]",
        // Elements read as small numbers where they stand, and what only looks like one.
        "[00]", "[0,-0,7 ,8\n]", "[12345678,123456789,99999999,100000000,134217728]", "[7.5,8e1,9E-1,1]", "[1x]",
        "[3", "[4,", "[{},[],{ },[ ],{}]", "[{}", nested(511, "[]"), nested(512, "[]"), nested(512, "1,{}"),
        // Escapes undone where they stand must be back as they were when the reading fails.
        R"({"a\n":"\u00e9\n","b\"":[1,2,}x)", R"(["\t\u0041", "x\\", {"\u0000":1, "k":tru]})",
        R"({"\u00e9\ud83d\ude00":{"\/":"\/\"","z":1e400}})", R"({"\n":1,"\n":2,"\u000a":3})",
        // UTF-8 at the edges of each length, runs of it, and sequences cut short.
        "[\"\xC1\xBF\",\"\xC2\x80\xDF\xBF\"]", "[\"\xE0\x9F\xBF\"]", "[\"\xE0\xA0\x80\xED\x9F\xBF\xEF\xBF\xBF\"]",
        "[\"\xED\xA0\x80\"]", "[\"\xF0\x8F\xBF\xBF\"]", "[\"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\"]", "[\"\xF4\x90\x80\x80\"]",
        "[\"\x80\"]", "[\"a\xE6\x97\"]", "{\"\xE6\x97\xA5\xE6\x9C\xAC\xC3\xA9x\":\"\xF0\x9F\x98\x80\xC3\xA9\\n\"}",
        "[\"\xE6\x97", "[\"\xF0\x9F\x98", "\"\xC3",
        // Digits read eight at a time: runs of 8 to 20, fractions after zeros, a run cut short.
        R"({"a":12345678901,"b":1234567890123456789,"c":12345678901234567890,"d":-1234567890123456789,"e":99999999})",
        R"([0.1234567812345678,0.00000000123456781234,1.0000000000000000,12345678.87654321e3,-0.000000001,0.1234567890123456789012])",
        R"([1234567812345678.5,0.12345678,1234567x])", "[0.1234567]", "[0.12345678", "12345678",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        for (const bool reject : {false, true}) EXPECT_EQ(lean(text, reject, 2), reference(text, reject, 2));
    }
}

// The digits of a number's text without its sign, point, exponent and outer zeros.
std::size_t significant_digits(const std::string& text) {
    std::string digits;
    for (const char c : text.substr(0, text.find('e')))
        if (c >= '0' && c <= '9') digits += c;
    const auto first = digits.find_first_not_of('0');
    if (first == std::string::npos) return 0;
    return digits.find_last_not_of('0') - first + 1;
}

// The shortest digits that read back as the double, placed as nlohmann places its own: where
// nlohmann's digits are already the shortest, the very same text.
TEST(Differential, DoublesPrintAsTheShortestTextThatReadsBack) {
    std::mt19937_64 rng(5);
    int as_nlohmann = 0;
    for (int i = 0; i < 20000; ++i) {
        const double d = std::bit_cast<double>(rng());
        const std::string ours = *velk::json::write_json(Value(d));
        ASSERT_EQ(ours, velk::json::reference::double_text(d)) << d;
        if (!std::isfinite(d)) continue;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(std::strtod(ours.c_str(), nullptr)), std::bit_cast<std::uint64_t>(d)) << ours;
        const std::string theirs = Json(d).dump();
        EXPECT_LE(significant_digits(ours), significant_digits(theirs)) << ours << " " << theirs;
        if (ours == theirs) ++as_nlohmann;
    }
    EXPECT_GT(as_nlohmann, 19000);  // only the few where nlohmann prints more digits than needed differ
    const std::pair<double, const char*> known[] = {
        {1e23, "1e+23"}, {0.2786193167290896, "0.2786193167290896"}, {5e-324, "5e-324"}, {1e14, "100000000000000.0"}, {1e15, "1e+15"},
        {1e16, "1e+16"}, {0.0001, "0.0001"}, {0.00001, "1e-05"}, {-1.5e300, "-1.5e+300"}, {123.456, "123.456"},
        {0.30000000000000004, "0.30000000000000004"}, {-0.0, "-0.0"}, {1.7976931348623157e308, "1.7976931348623157e+308"}};
    for (const auto& [d, text] : known) EXPECT_EQ(*velk::json::write_json(Value(d)), text);
}

// A double read from a few digits is written from them, not worked out again: the text must be
// the one the same double gets when built in code, for every count of digits, trailing zeros,
// place of the point and exponent the reader takes that way, and beyond it.
TEST(Differential, DoublesReadFromFewDigitsPrintAsTheDoubleDoes) {
    std::mt19937_64 rng(11);
    for (int i = 0; i < 40000; ++i) {
        std::string digits = std::to_string(rng() % 10'000'000'000'000'000'000ull);
        digits.resize(1 + rng() % std::min<std::size_t>(digits.size(), 17));
        if (rng() % 4 == 0) digits += std::string(rng() % 4, '0');
        std::string text = rng() % 2 ? "-" : "";
        const std::size_t point = rng() % (digits.size() + 1);
        text += point == 0 ? "0" : digits.substr(0, point);
        if (point < digits.size()) text.append(".").append(digits, point);
        if (rng() % 2) text.append(rng() % 2 ? "e" : "E").append(std::to_string(static_cast<int>(rng() % 60) - 30));
        if (text.find_first_of(".eE") == std::string::npos) text += ".0";
        SCOPED_TRACE(text);
        const auto read = velk::json::parse_json(text);
        ASSERT_TRUE(read) << read.error().message;
        ASSERT_EQ(*velk::json::write_json(*read), *velk::json::write_json(Value(std::strtod(text.c_str(), nullptr))));
    }
}

// A double written as its shortest digits, as servers write them, prints as it was read; from
// 16 or 17 digits that are not its shortest or not the nearest of their length, as the double
// does. Among them the doubles next to powers of ten, where the shortest digits change length,
// and of two, where the doubles below are closer than those above.
TEST(Differential, DoublesReadFromTheirShortestDigitsPrintAsRead) {
    std::mt19937_64 rng(17);
    std::vector<double> doubles;
    for (int i = 0; i < 60000; ++i) {
        // [1, 2) times a power of ten, 1e-8 to 1e18 the most.
        const double d = std::bit_cast<double>(rng() >> 12 | 0x3FF0000000000000ull) * std::pow(10.0, static_cast<int>(rng() % 28) - 8);
        doubles.push_back(rng() % 2 ? -d : d);
    }
    for (int e = -8; e <= 18; ++e)
        for (double from : {std::pow(10.0, e), std::ldexp(1.0, 3 * e)})
            for (double to : {0.0, HUGE_VAL}) {
                double d = from;
                for (int k = 0; k < 8; ++k, d = std::nextafter(d, to)) doubles.push_back(d);
            }
    for (const double d : doubles) {
        const std::string shortest = *velk::json::write_json(Value(d));
        const auto read = velk::json::parse_json(shortest);
        ASSERT_TRUE(read) << shortest;
        ASSERT_EQ(*velk::json::write_json(*read), shortest);
        for (const char* format : {"%.15e", "%.16e", "%.16g", "%.17g"}) {
            char text[40];
            const int length = std::snprintf(text, sizeof text, format, d);
            if (std::string_view(text).find_first_of(".e") == std::string_view::npos) std::strcpy(text + length, ".0");  // no integer
            const auto long_read = velk::json::parse_json(std::string_view(text));
            ASSERT_TRUE(long_read) << text;
            ASSERT_EQ(*velk::json::write_json(*long_read), *velk::json::write_json(Value(std::strtod(text, nullptr)))) << text;
        }
    }
}

// Numbers of up to 19 digits halfway between two doubles, and next to halfway, read as strtod
// rounds them: to the even one, and to the nearer.
TEST(Differential, DoublesHalfwayBetweenTwoReadAsStrtodRoundsThem) {
    std::mt19937_64 rng(23);
    for (int i = 0; i < 20000; ++i) {
        // (2M + 1) * 2^(E-1), M of 53 bits, as a whole number times 10^(E-1).
        const std::uint64_t m = rng() >> 11 | std::uint64_t{1} << 52;
        const int e = -static_cast<int>(rng() % 4);
        std::uint64_t n = 2 * m + 1;
        for (int k = 0; k < 1 - e; ++k) n *= 5;
        for (const std::uint64_t digits : {n - 1, n, n + 1}) {
            const std::string whole = std::to_string(digits);
            const int point = static_cast<int>(whole.size()) - (1 - e);
            char text[32];
            std::snprintf(text, sizeof text, "%s%.*s.%s", rng() % 2 ? "-" : "", point, whole.c_str(), whole.c_str() + point);
            const auto read = velk::json::parse_json(std::string_view(text));
            ASSERT_TRUE(read) << text;
            ASSERT_EQ(std::bit_cast<std::uint64_t>(read->as_double()), std::bit_cast<std::uint64_t>(std::strtod(text, nullptr))) << text;
        }
    }
}

// An integer beyond 64 bits is a double to its readers and written exactly as it was read, by
// either reader, also once copied into a value built in code.
TEST(Differential, IntegersBeyondSixtyFourBitsAreWrittenAsRead) {
    for (const std::string text : {"123456789012345678901234567890", "-9223372036854775809", "18446744073709551616",
                                   "100000000000000000000"}) {
        for (const std::string& doc : {text, "[" + text + ",{\"a\":" + text + "}]", "[" + text + ",1.]"}) {
            const auto v = velk::json::parse_json(doc);
            if (doc.ends_with("1.]")) {
                ASSERT_FALSE(v);  // the reference reader's message, not a number
                continue;
            }
            ASSERT_TRUE(v) << doc;
            EXPECT_EQ(*velk::json::write_json(*v), doc);
            EXPECT_EQ(*velk::json::write_json(Value::array({*v})), "[" + doc + "]");
        }
        const auto v = velk::json::parse_json(text);
        EXPECT_EQ(v->kind(), Value::Kind::Float);
        EXPECT_EQ(v->as_double(), std::strtod(text.c_str(), nullptr));
    }
}

TEST(Differential, WriterErrorsOnInvalidUtf8AreTheReferences) {
    const std::string bad[] = {"ok\xFF", "\xC3", "a\xE2\x82", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC0\xAF", "x\x80y"};
    for (const auto& s : bad) {
        SCOPED_TRACE(s);
        const std::pair<Value, Json> values[] = {
            {Value(s), Json(s)},
            {Value::array({1, Value(s)}), Json::array({1, s})},
            {Value::object({{"k", Value(s)}}), Json::object({{"k", s}})},
            {Value::object({{s, 1}}), Json::object({{s, 1}})},
            {Value::object({{"a", "fine"}, {"b", Value::array({Value(s), Value("ok\xFE")})}}),
             Json::object({{"a", "fine"}, {"b", Json::array({s, "ok\xFE"})}})},
        };
        for (const auto& [v, j] : values) {
            for (const int indent : {-1, 2}) {
                const auto ours = velk::json::write_json(v, indent);
                const auto theirs = velk::json::reference::dump(j, indent);
                ASSERT_FALSE(ours);
                ASSERT_FALSE(theirs);
                EXPECT_EQ(ours.error().message, theirs.error().message);
                EXPECT_EQ(ours.error().message.find("[json.exception"), std::string::npos);
            }
        }
        EXPECT_EQ(velk::json::describe_kind(Value(s)), velk::json::reference::describe_kind(Json(s)));
    }
}

TEST(Differential, KindsAreDescribedAsTheReferenceDescribesThem) {
    for (const char* text : {"null", "true", "false", "0", "-0", "7", "-7", "18446744073709551615", "-9223372036854775808",
                             "1.5", "-0.0", "1e300", "1e23", "123456789012345678901234567890", "\"x\\n\\u0001é\"", "[]", "{}", "[1]", "{\"a\":1}"}) {
        const auto v = velk::json::parse_json(text);
        ASSERT_TRUE(v) << text;
        EXPECT_EQ(velk::json::describe_kind(*v), velk::json::reference::describe_kind(velk::json::reference::parse(text).value())) << text;
    }
}

TEST(Differential, BuiltValuesNestAsDeepAsTheyAre) {
    Value v = 1;
    Json j = 1;
    for (int i = 0; i < velk::json::max_json_depth + 10; ++i) {
        v = i % 2 ? Value::array({v}) : Value::object({{"k", v}});
        j = i % 2 ? Json::array({j}) : Json::object({{"k", j}});
    }
    EXPECT_EQ(*velk::json::write_json(v, 2), *velk::json::reference::dump(j, 2));
}

TEST(Differential, ConversionsKeepEveryValue) {
    Generator gen(99);
    for (int i = 0; i < 500; ++i) {
        const std::string text = gen.document();
        const auto v = velk::json::parse_json(text);
        if (!v) continue;
        const Json j = velk::json::to_nlohmann(*v);
        // Beyond 64 bits an integer is a double in either value.
        EXPECT_EQ(j, Json::parse(text)) << text;
        EXPECT_EQ(*velk::json::write_json(velk::json::from_nlohmann(j), 2), *velk::json::reference::dump(Json::parse(text), 2)) << text;
        EXPECT_EQ(velk::json::from_nlohmann(j), *v) << text;
    }
}

}  // namespace
