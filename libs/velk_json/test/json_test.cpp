#include <velk_json_test/reference.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

using velk_json::Json;
using velk_json::parse_json;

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
        EXPECT_TRUE(ends_with(r.error().message, " at line " + std::to_string(r.error().line) + " column " +
                                                     std::to_string(r.error().column)));
        EXPECT_EQ(r.error().message.find("[json.exception"), std::string::npos) << r.error().message;
    }
    EXPECT_NE(parse_json("").error().message.find("end of input"), std::string::npos);
}

TEST(ParseJson, MessagesCarryNoLibraryPrefix) {
    EXPECT_EQ(parse_json("1e400").error().message, "number overflow parsing '1e400'");
    EXPECT_EQ(parse_json("[0, -1E+999]").error().message, "number overflow parsing '-1E+999'");
}

TEST(ParseJson, ValuesWithWhitespaceAroundAreRead) {
    const auto r = parse_json(" \t\r\n{\"b\":1,\"a\":[true,null,-2,1.5,\"\\u00e9\"]} \n");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*velk_json::write_json(*r), R"({"a":[true,null,-2,1.5,"é"],"b":1})");
}

// Arrays of one element are kept in a shorter form where that is cheap: read, walked, copied
// and written the same as any other, whatever they hold and however deep.
TEST(ParseJson, ArraysOfOneAreLikeAnyOther) {
    const std::string deep = std::string(100, '[') + "[1,2,3]" + std::string(100, ']');
    const std::string texts[] = {
        "[[[[0]]]]", "[[[]]]", R"([["a\nb"]])", R"([[{"b":1,"a":[2]}]])", R"([[1,2],[3],[[4]],[[["x"]]]])",
        R"({"k":[[[1.5]]],"j":[["\u00e9"]]})", R"([[[123456789012345678901234567890]]])", deep,
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 40));
        const auto read = parse_json(text);
        ASSERT_TRUE(read) << read.error().message;
        const Json reference = velk_json::reference::parse(text).value();
        EXPECT_EQ(*velk_json::write_json(*read), velk_json::reference::dump(reference, -1).value());
        EXPECT_EQ(*velk_json::write_json(*read, 2), velk_json::reference::dump(reference, 2).value());
        // Copied into a built value, and taken apart.
        const velk_json::Value built = velk_json::Value::array({*read});
        EXPECT_EQ(built.at(0), *read);
        EXPECT_EQ(velk_json::to_nlohmann(built)[0], velk_json::to_nlohmann(*read));
        velk_json::Value v = *read;
        while (v.kind() == velk_json::Value::Kind::Array && v.size() == 1) {
            std::size_t n = 0;
            for (const auto& e : v.elements()) EXPECT_EQ(e, v.at(n++));
            EXPECT_EQ(n, 1u);
            v = v.at(0);
        }
    }
}

TEST(ParseJson, ObjectsSortByteWiseAndKeepTheLastDuplicate) {
    const auto r = parse_json(R"({"b":1,"é":2,"a":1,"Z":0,"a":3,"n":{"y":1,"x":2,"y":3}})");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*velk_json::write_json(*r), R"({"Z":0,"a":3,"b":1,"n":{"x":2,"y":3},"é":2})");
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
    EXPECT_EQ(velk_json::to_nlohmann(*nested)["n"]["x"], 2);
}

TEST(ParseJson, NestingIsCapped) {
    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse_json(nested(velk_json::max_json_depth)));
    EXPECT_FALSE(parse_json(nested(velk_json::max_json_depth + 1)));
    EXPECT_FALSE(parse_json(nested(100'000)));
    std::string objects;
    for (int i = 0; i < 100'000; ++i) objects += "{\"a\":";
    EXPECT_FALSE(parse_json(objects + "1" + std::string(100'000, '}')));
}

TEST(ParseJson, NumbersKeepTheirKind) {
    const auto r = parse_json("[9223372036854775807,9223372036854775808,18446744073709551615,-9223372036854775808,1e2,1.0]");
    ASSERT_TRUE(r) << r.error().message;
    const Json j = velk_json::to_nlohmann(*r);
    EXPECT_TRUE(j[0].is_number_integer());
    EXPECT_TRUE(j[1].is_number_unsigned());
    EXPECT_EQ(j[2].get<std::uint64_t>(), UINT64_MAX);
    EXPECT_EQ(j[3].get<std::int64_t>(), INT64_MIN);
    EXPECT_TRUE(j[4].is_number_float());
    EXPECT_TRUE(j[5].is_number_float());
}

}  // namespace
