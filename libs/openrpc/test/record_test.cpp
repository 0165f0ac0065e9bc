#include <velk/openrpc/json.hpp>
#include <velk/openrpc/record.hpp>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using openrpc::Json;
using openrpc::Value;

Value parse(const std::string& text) { return *openrpc::parse_json(text); }

struct Empty {};
OPENRPC_RECORD(Empty)

struct Inner {
    std::string k;
};
OPENRPC_RECORD(Inner, k)

// Declared out of alphabetical order on purpose.
struct Wide {
    std::string zeta;
    std::int64_t alpha = 0;
    std::optional<std::string> absent;
    std::optional<std::int64_t> present;
    bool flag = false;
    std::vector<Inner> list;
    std::map<std::string, std::int64_t> map;
    Value value;
    std::uint64_t big = 0;
    Empty nothing;
};
OPENRPC_RECORD(Wide, zeta, alpha, absent, present, flag, list, map, value, big, nothing)

struct Doc {
    Value data;
};
OPENRPC_FREEFORM_RECORD(Doc)

struct Sample {
    std::string name;
    std::int64_t count = 0;
    std::optional<std::string> note;
    std::optional<std::vector<std::int64_t>> tags;
    friend bool operator==(const Sample&, const Sample&) = default;
};
OPENRPC_RECORD(Sample, name, count, note, tags)

struct Count {
    std::int64_t n = 0;
};
OPENRPC_RECORD(Count, n)

struct Id {
    std::uint64_t id = 0;
};
OPENRPC_RECORD(Id, id)

struct One {
    std::string s;
};
OPENRPC_RECORD(One, s)

struct Two {
    std::int64_t a = 0;
    std::int64_t b = 0;
};
OPENRPC_RECORD(Two, a, b)

// The value, or a recorded failure and a default value.
template <class T>
T ok(openrpc::JsonResult<T> r) {
    if (!r) {
        ADD_FAILURE() << r.error().message;
        return T{};
    }
    return std::move(*r);
}

template <class R>
openrpc::JsonResult<R> read(const std::string& text) {
    return openrpc::from_json<R>(parse(text));
}

// The reader's message, or "" when the text reads as R.
template <class R>
std::string read_error(const std::string& text) {
    auto r = read<R>(text);
    return r ? "" : r.error().message;
}

TEST(RecordWriter, CompactInDeclarationOrder) {
    Wide w;
    w.zeta = "q\"\xC3\xA9\n\x01";
    w.alpha = -5;
    w.present = 0;
    w.list = {{"a"}, {""}};
    w.map = {{"b", 2}, {"a", 1}};
    w.value = parse(R"({"b":[],"a":null})");
    w.big = UINT64_MAX;
    const auto text = openrpc::write_compact(w);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, "{\"zeta\":\"q\\\"\xC3\xA9\\n\\u0001\",\"alpha\":-5,\"present\":0,\"flag\":false,"
                     "\"list\":[{\"k\":\"a\"},{\"k\":\"\"}],\"map\":{\"a\":1,\"b\":2},"
                     "\"value\":{\"a\":null,\"b\":[]},\"big\":18446744073709551615,\"nothing\":{}}");
}

TEST(RecordWriter, EmptyAndFreeFormRecords) {
    EXPECT_EQ(ok(openrpc::write_compact(Empty{})), "{}");
    EXPECT_EQ(ok(openrpc::write_compact(Doc{parse(R"({"b":1,"a":{"d":2,"c":3}})")})),
              R"({"a":{"c":3,"d":2},"b":1})");
}

TEST(RecordWriter, PrettyUsesTwoSpacesAndNoTrailingNewline) {
    Sample s{"x", 1, std::nullopt, std::vector<std::int64_t>{}};
    EXPECT_EQ(ok(openrpc::write_pretty(s)), "{\n  \"name\": \"x\",\n  \"count\": 1,\n  \"tags\": []\n}");
    EXPECT_EQ(ok(openrpc::write_pretty(Empty{})), "{}");
}

TEST(RecordWriter, InvalidUtf8FailsWithTheWritersMessage) {
    const auto text = openrpc::write_compact(Inner{"ok\xFF"});
    ASSERT_FALSE(text);
    EXPECT_FALSE(text.error().message.empty());
}

TEST(RecordReader, ReadsRoundTrip) {
    const Sample s{"n\xC3\xA9", -3, "note", std::vector<std::int64_t>{1, 2}};
    EXPECT_EQ(ok(read<Sample>(ok(openrpc::write_compact(s)))), s);
}

struct ReadCase {
    const char* json;
    std::optional<Sample> expected;  // nothing: rejected
    const char* error = "";          // part of the message when rejected
};

TEST(RecordReader, ObjectsAndArrays) {
    const ReadCase cases[] = {
        {R"({"name":"a","count":1})", Sample{"a", 1, {}, {}}},
        {R"({"tags":[7],"count":2,"other":{"x":[1]},"name":"b","note":"n","count2":"x"})",
         Sample{"b", 2, "n", std::vector<std::int64_t>{7}}},
        {R"({"name":"a","count":1,"note":null,"tags":null})", Sample{"a", 1, {}, {}}},
        {R"({"name":"a","count":1,"count":3})", Sample{"a", 3, {}, {}}},
        {R"(["a",1,"n",[3]])", Sample{"a", 1, "n", std::vector<std::int64_t>{3}}},
        {R"(["a",1,null,null])", Sample{"a", 1, {}, {}}},
        {R"({"name":"a"})", {}, "missing member \"count\" of struct Sample"},
        {R"({"name":null,"count":1})", {}, "struct Sample"},
        {R"({"name":1,"count":1})", {}, "struct Sample"},
        {R"({"name":"a","count":"1"})", {}, "struct Sample"},
        {R"({"name":"a","count":1,"note":5})", {}, "struct Sample"},
        {R"({"name":"a","count":1,"tags":[1,"x"]})", {}, "struct Sample"},
        {R"(["a",1,null])", {}, "expected struct Sample with 4 elements"},
        {R"(["a",1,null,null,5])", {}, "expected struct Sample with 4 elements"},
        {R"([1,"a",null,null])", {}, "struct Sample"},
        {R"("a")", {}, "struct Sample"},
        {"null", {}, "struct Sample"},
        {"5", {}, "struct Sample"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const auto r = read<Sample>(c.json);
        if (c.expected) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(*r, *c.expected);
        } else {
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
        }
    }
}

TEST(RecordReader, ArraysNeedOneElementPerField) {
    EXPECT_EQ(read_error<One>(R"(["x"])"), "");
    EXPECT_EQ(read_error<Two>("[1,2]"), "");
    for (const char* text : {"[]", R"(["x","y"])"}) {
        const std::string e = read_error<One>(text);
        EXPECT_TRUE(e.ends_with("struct One with 1 element")) << e;
    }
    for (const char* text : {"[1]", "[1,2,3]"}) {
        const std::string e = read_error<Two>(text);
        EXPECT_TRUE(e.ends_with("struct Two with 2 elements")) << e;
    }
}

TEST(RecordReader, IntegersMustBeExactAndInRange) {
    const std::pair<const char*, std::int64_t> signed_ok[] = {
        {"0", 0}, {"-1", -1}, {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN}};
    for (const auto& [text, value] : signed_ok) EXPECT_EQ(ok(read<Count>(std::string("{\"n\":") + text + "}")).n, value);
    for (const char* text : {"9223372036854775808", "18446744073709551615", "1.5", "1.0", "1e2", "-1e0", "\"1\"", "true"}) {
        const std::string e = read_error<Count>(std::string("{\"n\":") + text + "}");
        EXPECT_NE(e.find("struct Count"), std::string::npos) << text << ": " << e;
    }

    EXPECT_EQ(ok(read<Id>(R"({"id":18446744073709551615})")).id, UINT64_MAX);
    for (const char* text : {"-1", "18446744073709551616", "1.0", "null"})
        EXPECT_NE(read_error<Id>(std::string("{\"id\":") + text + "}").find("struct Id"), std::string::npos) << text;
}

TEST(RecordReader, FreeFormReadsObjectsOnly) {
    const auto doc = read<Doc>(R"({"b":{"y":1,"x":2},"a":[]})");
    ASSERT_TRUE(doc) << doc.error().message;
    EXPECT_EQ(openrpc::to_nlohmann(doc->data), Json::parse(R"({"a":[],"b":{"x":2,"y":1}})"));
    EXPECT_EQ(openrpc::to_nlohmann(ok(read<Doc>("{}")).data), Json::object());
    for (const char* text : {"[]", "[{}]", R"("x")", "null", "1"})
        EXPECT_NE(read_error<Doc>(text).find("struct Doc"), std::string::npos) << text;
}

}  // namespace
