/*
 * Runs texts through parse_json and checks what comes back: the error with its position, the value
 * as write_json prints it, or the value turned into nlohmann's form by to_nlohmann. Arrays of one
 * element are also compared with the nlohmann-based reference, which must give the same bytes.
 * Further tests read Values directly, for clamped conversions and for indexes past the end. The
 * last test writes a large array through a flush callback and counts the process's threads, to see
 * that helpers run when asked for and not otherwise.
 */
#include <velk/json/writer.hpp>
#include <velk_json_test/reference.hpp>

#include <gtest/gtest.h>

#include <dirent.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace {

using velk::json::Json;
using velk::json::parse_json;
using velk::json::Value;

// Returns an AssertionResult instead of a bool so that a failing EXPECT_TRUE prints both strings.
testing::AssertionResult ends_with(const std::string& s, const std::string& tail) {
    if (s.ends_with(tail)) return testing::AssertionSuccess();
    return testing::AssertionFailure() << '"' << s << "\" does not end with \"" << tail << '"';
}

TEST(ParseJson, SyntaxErrorsEndWithPosition) {
    const std::pair<std::string, std::string> cases[] = {
        {"", " at line 1 column 1"},
        {"{asdfasdf,[}", " at line 1 column 2"},
        {"[1,\n2,,]", " at line 2 column 3"},
        {"{\"a\":1} x", " at line 1 column 9"},
        {"{\"a\":1}\n\n  {}", " at line 3 column 3"},
        {"[1, 2", " at line 1 column 6"},
    };
    for (const auto& [text, position] : cases) {
        const auto r = parse_json(text);
        ASSERT_FALSE(r) << testing::PrintToString(text);
        EXPECT_TRUE(ends_with(r.error().message, position));
        // Rebuilds the suffix from the error's own line and column, so the fields and the wording
        // cannot drift apart.
        EXPECT_TRUE(ends_with(r.error().message, " at line " + std::to_string(r.error().line) + " column " +
                                                     std::to_string(r.error().column)));
        EXPECT_EQ(r.error().message.find("[json.exception"), std::string::npos) << r.error().message;
    }
    EXPECT_NE(parse_json("").error().message.find("end of input"), std::string::npos);
}

TEST(ParseJson, MessagesCarryNoLibraryPrefix) {
    // The whole message is compared, so an overflow carries no position, and the number is quoted
    // as it was spelled, with its capital E and plus sign.
    EXPECT_EQ(parse_json("1e400").error().message, "number overflow parsing '1e400'");
    EXPECT_EQ(parse_json("[0, -1E+999]").error().message, "number overflow parsing '-1E+999'");
}

TEST(ParseJson, ValuesWithWhitespaceAroundAreRead) {
    const auto r = parse_json(" \t\r\n{\"b\":1,\"a\":[true,null,-2,1.5,\"\\u00e9\"]} \n");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*velk::json::write_json(*r), R"({"a":[true,null,-2,1.5,"é"],"b":1})");
}

// Arrays of one element are kept in a shorter form where that is cheap: read, walked, copied
// and written the same as any other, whatever they hold and however deep.
TEST(ParseJson, ArraysOfOneAreLikeAnyOther) {
    // A hundred arrays of one around an array of three, so the unwrapping loop below makes 100
    // passes here and stops at size 3.
    const std::string deep = std::string(100, '[') + "[1,2,3]" + std::string(100, ']');
    const std::string texts[] = {
        "[[[[0]]]]", "[[[]]]", R"([["a\nb"]])", R"([[{"b":1,"a":[2]}]])", R"([[1,2],[3],[[4]],[[["x"]]]])",
        R"({"k":[[[1.5]]],"j":[["\u00e9"]]})", R"([[[123456789012345678901234567890]]])", deep,
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 40));
        const auto read = parse_json(text);
        ASSERT_TRUE(read) << read.error().message;
        const Json reference = velk::json::reference::parse(text).value();
        // The reference holds an integer too large for 64 bits as its original digits, so the
        // 30-digit case passes here if the writer gives back those digits and not a rounded
        // double.
        EXPECT_EQ(*velk::json::write_json(*read), velk::json::reference::dump(reference, -1).value());
        EXPECT_EQ(*velk::json::write_json(*read, 2), velk::json::reference::dump(reference, 2).value());
        // Copied into a built value, and taken apart.
        const velk::json::Value built = velk::json::Value::array({*read});
        EXPECT_EQ(built.at(0), *read);
        EXPECT_EQ(velk::json::to_nlohmann(built)[0], velk::json::to_nlohmann(*read));
        velk::json::Value v = *read;
        // Peels one layer per pass until something other than an array of one is left: "[[[[0]]]]"
        // takes four passes to reach 0, "[[[]]]" takes two and ends at the empty array. The kind
        // is tested too, since an object can also have size 1.
        while (v.kind() == velk::json::Value::Kind::Array && v.size() == 1) {
            // Walking the elements and indexing them must agree, and the count catches a walk that
            // yields nothing.
            std::size_t n = 0;
            for (const auto& e : v.elements()) EXPECT_EQ(e, v.at(n++));
            EXPECT_EQ(n, 1u);
            v = v.at(0);
        }
    }
}

TEST(ParseJson, ObjectsSortByteWiseAndKeepTheLastDuplicate) {
    // Order is by byte value: "Z" (0x5A) comes before "a" (0x61), and "é", whose first UTF-8 byte
    // is 0xC3, comes after both. The nested object follows the same rules, so its "y" ends as 3.
    const auto r = parse_json(R"({"b":1,"é":2,"a":1,"Z":0,"a":3,"n":{"y":1,"x":2,"y":3}})");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*velk::json::write_json(*r), R"({"Z":0,"a":3,"b":1,"n":{"x":2,"y":3},"é":2})");
}

TEST(ParseJson, DuplicateTopLevelMembersRejectedOnRequest) {
    const std::string text = R"({"a":1,"n":{"x":1,"x":2},"a":2})";
    EXPECT_TRUE(parse_json(text));
    EXPECT_FALSE(parse_json(text, {.reject_duplicate_top_level_members = true}));
    // The first name to come again is named, before any fault after it.
    const std::pair<std::string, std::string> refused[] = {
        {R"({"a":1,"a":2})", R"(duplicate member "a")"},
        {R"({"b":1,"a":1,"a":2,"b":2})", R"(duplicate member "a")"},
        {R"({"b":1,"a":1,"b":2,"a":2})", R"(duplicate member "b")"},
        {R"({"ab":1,"x":[{}],"ab":2})", R"(duplicate member "ab")"},
        {R"({"a":1,"a":2,)", R"(duplicate member "a")"},
    };
    for (const auto& [json, message] : refused) {
        const auto r = parse_json(json, {.reject_duplicate_top_level_members = true});
        ASSERT_FALSE(r) << json;
        EXPECT_EQ(r.error().message, message) << json;
    }
    // Repeats below the top level stay allowed.
    const auto nested = parse_json(R"({"a":1,"n":{"x":1,"x":2}})", {.reject_duplicate_top_level_members = true});
    ASSERT_TRUE(nested) << nested.error().message;
    EXPECT_EQ(velk::json::to_nlohmann(*nested)["n"]["x"], 2);
}

TEST(ParseJson, NestingIsCapped) {
    // nested(3) gives "[[[]]]". The limit itself is accepted and one more level is refused; the
    // very deep inputs must come back as errors without exhausting the stack.
    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse_json(nested(velk::json::max_json_depth)));
    EXPECT_FALSE(parse_json(nested(velk::json::max_json_depth + 1)));
    EXPECT_FALSE(parse_json(nested(100'000)));
    std::string objects;
    // Objects count towards the depth just as arrays do.
    for (int i = 0; i < 100'000; ++i) objects += "{\"a\":";
    EXPECT_FALSE(parse_json(objects + "1" + std::string(100'000, '}')));
}

TEST(ParseJson, NumbersKeepTheirKind) {
    // The integers sit on the edges of the 64-bit types: the second is one past INT64_MAX, so it
    // fits only unsigned. 1e2 and 1.0 are whole numbers but stay floating point because of how
    // they are spelled.
    const auto r = parse_json("[9223372036854775807,9223372036854775808,18446744073709551615,-9223372036854775808,1e2,1.0]");
    ASSERT_TRUE(r) << r.error().message;
    const Json j = velk::json::to_nlohmann(*r);
    EXPECT_TRUE(j[0].is_number_integer());
    EXPECT_TRUE(j[1].is_number_unsigned());
    EXPECT_EQ(j[2].get<std::uint64_t>(), UINT64_MAX);
    EXPECT_EQ(j[3].get<std::int64_t>(), INT64_MIN);
    EXPECT_TRUE(j[4].is_number_float());
    EXPECT_TRUE(j[5].is_number_float());
}

TEST(ParseJson, MessagesQuoteBadBytesEscaped) {
    // Columns count bytes, and a cut-off sequence is noticed at the byte that should have
    // continued it: in the second case 0xC3 is column 4, but the error is at the closing quote,
    // column 5.
    const std::pair<std::string, std::string> cases[] = {
        {"\"\xFF\"", R"(invalid string: ill-formed UTF-8 byte; last read: '"\xFF' at line 1 column 2)"},
        {"{\"a\xC3\":1}", R"(invalid string: ill-formed UTF-8 byte; last read: '"a\xC3"'; expected string literal at line 1 column 5)"},
        {"[\"\xE2\x82\"]", R"(invalid string: ill-formed UTF-8 byte; last read: '"\xE2\x82"' at line 1 column 5)"},
    };
    for (const auto& [text, tail] : cases) {
        const auto r = parse_json(text);
        ASSERT_FALSE(r);
        // Bad bytes are quoted as escapes such as \xFF, so the message stays valid UTF-8 even when
        // the input is not.
        EXPECT_TRUE(velk::json::utf8::valid(r.error().message)) << r.error().message;
        EXPECT_TRUE(ends_with(r.error().message, tail));
    }
}

// Doubles outside an integer's range convert to its nearest end, as a cast does inside it.
TEST(Value, DoublesConvertToIntegersClamped) {
    constexpr auto i64 = std::numeric_limits<std::int64_t>::max(), i64_min = std::numeric_limits<std::int64_t>::min();
    constexpr auto u64 = std::numeric_limits<std::uint64_t>::max();
    // 2^63 is one past the largest int64, so it clamps there but converts exactly to uint64; 2^64
    // clamps in both. Fractions are cut towards zero, negatives become 0 as unsigned, and NaN
    // gives 0 in both.
    const struct {
        double d;
        std::int64_t as_int64;
        std::uint64_t as_uint64;
    } cases[] = {
        {1.9, 1, 1},
        {-1.9, -1, 0},
        {0x1p62, std::int64_t{1} << 62, std::uint64_t{1} << 62},
        {0x1p63, i64, std::uint64_t{1} << 63},
        {-0x1p63, i64_min, 0},
        {0x1p64, i64, u64},
        {1e300, i64, u64},
        {-1e300, i64_min, 0},
        {HUGE_VAL, i64, u64},
        {-HUGE_VAL, i64_min, 0},
        {std::nan(""), 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Value(c.d).as_int64(), c.as_int64) << c.d;
        EXPECT_EQ(Value(c.d).as_uint64(), c.as_uint64) << c.d;
    }
    const auto read = parse_json("[1e300,-1e300,18446744073709551616]");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->at(0).as_int64(), i64);
    EXPECT_EQ(read->at(1).as_uint64(), 0u);
    EXPECT_EQ(read->at(2).as_uint64(), u64);  // kept as written, the double nearest it
}

TEST(Value, AtPastTheEndIsNull) {
    // Holds scalars, built containers and parsed ones. None has a null element, which the loop
    // below relies on: a null from at() can then only mean an index past the end.
    const Value values[] = {
        Value("abc"), Value(7), Value(), Value::array(), Value::object(), Value::array({1}), Value::array({1, 2}),
        Value::object({{"a", 1}, {"b", 2}}), *parse_json("[[1]]"), *parse_json(R"({"b":1,"a":2})"), *parse_json("[]"),
    };
    for (const Value& v : values) {
        SCOPED_TRACE(velk::json::diagnostic_text(v));
        for (std::size_t i = 0; i < v.size(); ++i) EXPECT_FALSE(v.at(i).is_null());
        EXPECT_TRUE(v.at(v.size()).is_null());
        EXPECT_TRUE(v.at(v.size() + 5).is_null());
    }
    // An index into an object follows the sorted names, not the written order: "a" is at 0 and
    // "b", with value 1, at 1.
    EXPECT_EQ(parse_json(R"({"b":1,"a":2})")->at(1), Value(1));
}

// Counts the entries of /proc/self/task, where Linux keeps one directory per thread, skipping "."
// and "..". Gives 0 if the directory cannot be opened.
std::size_t threads_now() {
    std::size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// A large array written in pieces: the pieces are handed on by the calling thread while any
// helpers write the batches after them, so each hand-over sees the threads at work.
TEST(Sharing, HelpersOnlyWhenAsked) {
    std::string text = "[";
    for (int i = 0; i < 300'000; ++i) text += i ? ",[1,\"x\"]" : "[1,\"x\"]";
    text += "]";
    const auto v = parse_json(text);
    ASSERT_TRUE(v);
    // Reaches the callback through its context pointer. If flush is never called, most stays 0 and
    // the case that expects helpers fails.
    struct Seen {
        std::size_t before, most = 0;
    };
    const auto flush = [](void* context, std::string_view) {
        auto& seen = *static_cast<Seen*>(context);
        seen.most = std::max(seen.most, threads_now());
    };
    // The two settings differ only in threads, so a change in the thread count comes from that
    // field.
    for (const auto& [sharing, helpers] : {std::pair{velk::json::Sharing{.array_words = 16, .batch_words = 1024}, false},
                                           std::pair{velk::json::Sharing{.array_words = 16, .batch_words = 1024, .threads = 2}, true}}) {
        // The baseline is taken afresh before each write, so threads already running are not
        // counted as helpers.
        Seen seen{threads_now()};
        std::string pending, error;
        velk::json::TextOut to{pending, flush, &seen, 4096};
        ASSERT_TRUE(velk::json::write_value(to, *v, 2, 0, error, sharing)) << error;
        EXPECT_EQ(seen.most > seen.before, helpers) << seen.before << " " << seen.most;
    }
    // Left at their defaults, neither the writer's nor the parser's settings ask for helper
    // threads.
    EXPECT_EQ(velk::json::Sharing{}.threads, 0u);
    EXPECT_EQ(velk::json::ParseOptions{}.sharing.threads, 0u);
}

}  // namespace
