/*
 * Declares small structs, registers their fields with macros, and checks the JSON written from
 * them and read back into them. Writing goes through the fields in the order they are listed and
 * leaves out empty optionals. Reading first parses the text into a Value and then fills a record
 * from it, by member name or, for an array, by position. Both directions report failure as a
 * message in the returned result. The helpers ok, read and read_error unwrap these results, so a
 * test can compare plain values or exact messages.
 */
#include <velk_json_test/reference.hpp>
#include <velk/openrpc/record.hpp>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using velk::json::Json;
using velk::openrpc::Value;

// Needs valid JSON: the result is dereferenced without a check, so a syntax error in a test's text
// is not reported as an ordinary test failure.
Value parse(const std::string& text) { return *velk::openrpc::parse_json(text); }

struct Empty {};
VELK_RECORD(Empty)

struct Inner {
    std::string k;
};
VELK_RECORD(Inner, k)

// Declared out of alphabetical order on purpose.
struct Wide {
    // The fields run against the alphabet, so a writer that sorted its members would produce a
    // different text.
    std::string zeta;
    std::int64_t alpha = 0;
    // Stays empty in the writer test, where its key must not appear.
    std::optional<std::string> absent;
    // Set to 0 in the writer test and still written: being engaged decides, not the value.
    std::optional<std::int64_t> present;
    bool flag = false;
    std::vector<Inner> list;
    std::map<std::string, std::int64_t> map;
    Value value;
    // Unsigned, to reach values above INT64_MAX.
    std::uint64_t big = 0;
    Empty nothing;
};
VELK_RECORD(Wide, zeta, alpha, absent, present, flag, list, map, value, big, nothing)

struct Doc {
    // Stands for the whole object: its members are written at the top level, and no "data" key
    // shows up in the text.
    Value data;
};
VELK_FREEFORM_RECORD(Doc)

struct Sample {
    std::string name;
    std::int64_t count = 0;
    std::optional<std::string> note;
    // Tells an empty list from a missing one: an engaged empty vector is written as [], while
    // nullopt drops the key.
    std::optional<std::vector<std::int64_t>> tags;
    friend bool operator==(const Sample&, const Sample&) = default;
};
// Two required fields followed by two optional ones, so one record covers a missing member of
// either sort.
VELK_RECORD(Sample, name, count, note, tags)

struct Count {
    std::int64_t n = 0;
};
VELK_RECORD(Count, n)

struct Id {
    std::uint64_t id = 0;
};
VELK_RECORD(Id, id)

struct One {
    // A lone field, for the singular "1 element" in the length message.
    std::string s;
};
VELK_RECORD(One, s)

struct Two {
    std::int64_t a = 0;
    std::int64_t b = 0;
};
VELK_RECORD(Two, a, b)

// The value, or a recorded failure and a default value.
template <class T>
T ok(velk::openrpc::JsonResult<T> r) {
    // Uses ADD_FAILURE, which records the failure without leaving the function, so the test
    // carries on with a default value. T must therefore be default constructible.
    if (!r) {
        ADD_FAILURE() << r.error().message;
        return T{};
    }
    return std::move(*r);
}

template <class R>
velk::openrpc::JsonResult<R> read(const std::string& text) {
    // Only failures to fit R come back in the result. Text that is not JSON at all never gets that
    // far, because parse dereferences its own result.
    return velk::openrpc::from_json<R>(parse(text));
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
    // Unlike the record's fields, the map comes out by key, a before b, since std::map iterates in
    // sorted order.
    w.map = {{"b", 2}, {"a", 1}};
    w.value = parse(R"({"b":[],"a":null})");
    // Would come out as -1 if it passed through a signed 64-bit integer.
    w.big = UINT64_MAX;
    const auto text = velk::openrpc::write_compact(w);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, "{\"zeta\":\"q\\\"\xC3\xA9\\n\\u0001\",\"alpha\":-5,\"present\":0,\"flag\":false,"
                     "\"list\":[{\"k\":\"a\"},{\"k\":\"\"}],\"map\":{\"a\":1,\"b\":2},"
                     "\"value\":{\"a\":null,\"b\":[]},\"big\":18446744073709551615,\"nothing\":{}}");
}

TEST(RecordWriter, EmptyAndFreeFormRecords) {
    EXPECT_EQ(ok(velk::openrpc::write_compact(Empty{})), "{}");
    // A free-form value has no declared order; its members are sorted at every level, here c
    // before d inside a.
    EXPECT_EQ(ok(velk::openrpc::write_compact(Doc{parse(R"({"b":1,"a":{"d":2,"c":3}})")})),
              R"({"a":{"c":3,"d":2},"b":1})");
}

TEST(RecordWriter, PrettyUsesTwoSpacesAndNoTrailingNewline) {
    // The empty note leaves no line behind, and the empty list stays on one line as [].
    Sample s{"x", 1, std::nullopt, std::vector<std::int64_t>{}};
    EXPECT_EQ(ok(velk::openrpc::write_pretty(s)), "{\n  \"name\": \"x\",\n  \"count\": 1,\n  \"tags\": []\n}");
    EXPECT_EQ(ok(velk::openrpc::write_pretty(Empty{})), "{}");
    EXPECT_EQ(ok(velk::openrpc::write_pretty(Doc{velk::json::from_nlohmann(Json::parse(R"({"databases":["b","a"],"count":2,"e":{},"n":{"z":null}})"))})),
              "{\n  \"count\": 2,\n  \"databases\": [\n    \"b\",\n    \"a\"\n  ],\n  \"e\": {},\n"
              "  \"n\": {\n    \"z\": null\n  }\n}");
}

TEST(RecordWriter, InvalidUtf8FailsWithTheWritersMessage) {
    // The byte 0xFF cannot occur anywhere in UTF-8.
    const auto text = velk::openrpc::write_compact(Inner{"ok\xFF"});
    ASSERT_FALSE(text);
    EXPECT_FALSE(text.error().message.empty());
}

// Pieces of any size add up to the whole text; a long string goes on whole; a record whose
// strings might not be UTF-8 hands nothing on when it fails.
TEST(RecordWriter, PrettyInPiecesIsThePrettyText) {
    // Builds a value with one string of 100000 characters and 3000 small rows, so the text holds
    // both a single large run and many short tokens.
    std::string rows = "{\"long\":\"" + std::string(100000, 'x') + "\",\"rows\":[";
    for (int i = 0; i < 3000; ++i) rows += (i ? "," : "") + std::string(R"({"b":[1,{}],"a":"t\u00e9\n","c":1.5e300})");
    rows += "],\"e\":[],\"n\":{}}";
    Wide w;
    w.zeta = "z\xC3\xA9";
    w.list = {{"a"}, {"b"}};
    w.map = {{"b", 2}, {"a", 1}};
    w.value = parse(rows);
    const std::string whole = ok(velk::openrpc::write_pretty(w));
    // The sizes range from a single byte to more than the whole text. 100 and 4096 are below the
    // length of the long string, and 1 << 20 is above it.
    for (const std::size_t chunk : {std::size_t(1), std::size_t(100), std::size_t(4096), std::size_t(1) << 20}) {
        std::string joined;
        std::size_t pieces = 0;
        bool long_whole = false;
        const auto written = velk::openrpc::write_pretty_to(w, [&](std::string_view piece) {
            joined += piece;
            ++pieces;
            // Matches the characters without their quotes, so the long string must arrive as a
            // piece of its own, neither cut nor joined to its neighbours.
            long_whole = long_whole || piece == std::string(100000, 'x');
        }, "\n", chunk);
        ASSERT_TRUE(written) << written.error().message;
        // The "\n" passed as the third argument goes out through the same callback, after the
        // record's text.
        EXPECT_EQ(joined, whole + "\n") << chunk;
        // Several pieces are expected exactly when the text is longer than the chunk size; with 1
        // << 20 everything arrives in one call.
        EXPECT_EQ(pieces > 1, chunk < whole.size()) << chunk;
        // A string at least as long as the chunk size is handed on directly. With 1 << 20 it is
        // gathered with the text around it, so no piece equals it.
        EXPECT_EQ(long_whole, chunk <= 100000) << chunk;
    }

    // Returns the failure message, or "" if the write succeeded. With a chunk size of 1, a writer
    // that found the bad string only on reaching it would already have handed on the opening
    // brace, so called staying false shows that nothing goes out first.
    const auto invalid = [](auto record) {
        bool called = false;
        const auto written = velk::openrpc::write_pretty_to(record, [&](std::string_view) { called = true; }, "\n", 1);
        EXPECT_FALSE(called);
        return written ? std::string() : written.error().message;
    };
    Wide bad = w;
    // Comes after valid fields and list elements, which must not be handed on either.
    bad.list.push_back({"ok\xFF"});
    EXPECT_EQ(invalid(bad), velk::openrpc::write_pretty(bad).error().message);
    EXPECT_FALSE(invalid(bad).empty());
    // A text shorter than a piece goes out in one, `after` included.
    const Doc shown{Value::object({{"z", "\xC3\xA9"}})};
    std::vector<std::string> pieces;
    // Leaves out the chunk size, so this also covers the default one.
    ASSERT_TRUE(velk::openrpc::write_pretty_to(shown, [&](std::string_view piece) { pieces.emplace_back(piece); }, "\n"));
    EXPECT_EQ(pieces, std::vector<std::string>{ok(velk::openrpc::write_pretty(shown)) + "\n"});
    // Built in code, so its string has not been through the parser. 0xC3 opens a two-byte sequence
    // whose second byte is absent.
    const Doc built{Value::object({{"a", Value::array({1, 2})}, {"z", "\xC3"}})};
    EXPECT_EQ(invalid(built), velk::openrpc::write_pretty(built).error().message);
    EXPECT_FALSE(invalid(built).empty());
}

TEST(RecordReader, ReadsRoundTrip) {
    // Non-ASCII text, a negative number and both optionals set, so each field has to survive the
    // trip with a value other than its default.
    const Sample s{"n\xC3\xA9", -3, "note", std::vector<std::int64_t>{1, 2}};
    EXPECT_EQ(ok(read<Sample>(ok(velk::openrpc::write_compact(s)))), s);
}

struct ReadCase {
    const char* json;
    // In the rows {} makes this an empty optional, not a Sample with default fields.
    std::optional<Sample> expected;  // nothing: rejected
    const char* error = "";          // the message when rejected
};

// The reader's messages are what users see after "Failed to deserialize result: ", so they are
// pinned whole here, once, for every kind of value and place.

TEST(RecordReader, ObjectsAndArrays) {
    // In an object, unknown members are skipped, the last of two equal keys wins, and null for an
    // optional equals leaving it out. An array must hold all four elements, so ["a",1,null] is
    // rejected although only an optional is absent. The place in a message is given from the
    // inside out: a bad second tag is "at element 1 at member "tags"", with elements counted from
    // 0.
    const ReadCase cases[] = {
        {R"({"name":"a","count":1})", Sample{"a", 1, {}, {}}},
        {R"({"tags":[7],"count":2,"other":{"x":[1]},"name":"b","note":"n","count2":"x"})",
         Sample{"b", 2, "n", std::vector<std::int64_t>{7}}},
        {R"({"name":"a","count":1,"note":null,"tags":null})", Sample{"a", 1, {}, {}}},
        {R"({"name":"a","count":1,"count":3})", Sample{"a", 3, {}, {}}},
        {R"(["a",1,"n",[3]])", Sample{"a", 1, "n", std::vector<std::int64_t>{3}}},
        {R"(["a",1,null,null])", Sample{"a", 1, {}, {}}},
        {R"({"name":"a"})", {}, "missing member \"count\" of struct Sample"},
        {R"({"name":null,"count":1})", {}, "invalid type: null, expected a string at member \"name\" of struct Sample"},
        {R"({"name":1,"count":1})", {}, "invalid type: integer `1`, expected a string at member \"name\" of struct Sample"},
        {R"({"name":"a","count":"1"})", {},
         "invalid type: string \"1\", expected a signed 64-bit integer at member \"count\" of struct Sample"},
        {R"({"name":"a","count":1,"note":5})", {},
         "invalid type: integer `5`, expected a string at member \"note\" of struct Sample"},
        {R"({"name":"a","count":1,"tags":[1,"x"]})", {},
         "invalid type: string \"x\", expected a signed 64-bit integer at element 1 at member \"tags\" of struct Sample"},
        {R"({"name":"a","count":1,"tags":{}})", {},
         "invalid type: object, expected an array at member \"tags\" of struct Sample"},
        {R"(["a",1,null])", {}, "invalid length 3, expected struct Sample with 4 elements"},
        {R"(["a",1,null,null,5])", {}, "invalid length 5, expected struct Sample with 4 elements"},
        {"[]", {}, "invalid length 0, expected struct Sample with 4 elements"},
        {R"([1,"a",null,null])", {}, "invalid type: integer `1`, expected a string at element 0 of struct Sample"},
        {R"(["a",1,5,null])", {}, "invalid type: integer `5`, expected a string at element 2 of struct Sample"},
        {R"("a")", {}, "invalid type: string \"a\", expected struct Sample"},
        {"null", {}, "invalid type: null, expected struct Sample"},
        {"5", {}, "invalid type: integer `5`, expected struct Sample"},
        {"4.5", {}, "invalid type: floating point `4.5`, expected struct Sample"},
        {"true", {}, "invalid type: boolean `true`, expected struct Sample"},
    };
    for (const auto& c : cases) {
        // Adds the row's JSON to any failure below, since the checks themselves do not show which
        // row is running.
        SCOPED_TRACE(c.json);
        const auto r = read<Sample>(c.json);
        if (c.expected) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(*r, *c.expected);
        } else {
            // Reading error() needs a failed result. ASSERT leaves the whole test, so the rows
            // after a wrongly accepted one do not run.
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.error);
        }
    }
}

TEST(RecordReader, ArraysNeedOneElementPerField) {
    EXPECT_EQ(read_error<One>(R"(["x"])"), "");
    EXPECT_EQ(read_error<Two>("[1,2]"), "");
    // The first number is the length found and the second the number of fields, and only the
    // second decides between "element" and "elements".
    EXPECT_EQ(read_error<One>("[]"), "invalid length 0, expected struct One with 1 element");
    EXPECT_EQ(read_error<One>(R"(["x","y"])"), "invalid length 2, expected struct One with 1 element");
    EXPECT_EQ(read_error<Two>("[1]"), "invalid length 1, expected struct Two with 2 elements");
    EXPECT_EQ(read_error<Two>("[1,2,3]"), "invalid length 3, expected struct Two with 2 elements");
}

TEST(RecordReader, IntegersMustBeExactAndInRange) {
    // Both ends of the signed range, which must be read without any loss.
    const std::pair<const char*, std::int64_t> signed_ok[] = {
        {"0", 0}, {"-1", -1}, {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN}};
    for (const auto& [text, value] : signed_ok) EXPECT_EQ(ok(read<Count>(std::string("{\"n\":") + text + "}")).n, value);
    const std::string at_n = " at member \"n\" of struct Count";
    // A whole number out of range is an "invalid value"; anything not held as an integer is an
    // "invalid type". A point or an exponent makes a number floating point even when it is whole,
    // so 1e2 is rejected and shown as 100.0.
    const std::pair<const char*, std::string> signed_rejected[] = {
        {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected a signed 64-bit integer"},
        {"18446744073709551615", "invalid value: integer `18446744073709551615`, expected a signed 64-bit integer"},
        {"1.5", "invalid type: floating point `1.5`, expected a signed 64-bit integer"},
        {"1.0", "invalid type: floating point `1.0`, expected a signed 64-bit integer"},
        {"1e2", "invalid type: floating point `100.0`, expected a signed 64-bit integer"},
        {"-1e0", "invalid type: floating point `-1.0`, expected a signed 64-bit integer"},
        {"\"1\"", "invalid type: string \"1\", expected a signed 64-bit integer"},
        {"true", "invalid type: boolean `true`, expected a signed 64-bit integer"},
    };
    for (const auto& [text, message] : signed_rejected)
        EXPECT_EQ(read_error<Count>(std::string("{\"n\":") + text + "}"), message + at_n) << text;

    EXPECT_EQ(ok(read<Id>(R"({"id":18446744073709551615})")).id, UINT64_MAX);
    const std::string at_id = " at member \"id\" of struct Id";
    // 18446744073709551616 is one above UINT64_MAX and no longer fits an integer, so it is read as
    // floating point and reported as a wrong type. -1 does fit one, so it is reported as a wrong
    // value.
    const std::pair<const char*, std::string> unsigned_rejected[] = {
        {"-1", "invalid value: integer `-1`, expected an unsigned 64-bit integer"},
        {"18446744073709551616", "invalid type: floating point `18446744073709551616`, expected an unsigned 64-bit integer"},
        {"1.0", "invalid type: floating point `1.0`, expected an unsigned 64-bit integer"},
        {"null", "invalid type: null, expected an unsigned 64-bit integer"},
    };
    for (const auto& [text, message] : unsigned_rejected)
        EXPECT_EQ(read_error<Id>(std::string("{\"id\":") + text + "}"), message + at_id) << text;
}

TEST(RecordReader, FreeFormReadsObjectsOnly) {
    // Unlike an empty optional in an ordinary record, the null member n is kept as part of the
    // value.
    const auto doc = read<Doc>(R"({"b":{"y":1,"x":2},"a":[],"n":null})");
    ASSERT_TRUE(doc) << doc.error().message;
    EXPECT_EQ(velk::json::to_nlohmann(doc->data), Json::parse(R"({"a":[],"b":{"x":2,"y":1},"n":null})"));
    EXPECT_EQ(velk::json::to_nlohmann(ok(read<Doc>("{}")).data), Json::object());
    // An array is refused whatever it holds, since a free-form record has no field positions to
    // match its elements to.
    const std::pair<const char*, const char*> rejected[] = {
        {"[]", "invalid type: array, expected struct Doc"},
        {"[{}]", "invalid type: array, expected struct Doc"},
        {R"("x")", "invalid type: string \"x\", expected struct Doc"},
        {"null", "invalid type: null, expected struct Doc"},
        {"1", "invalid type: integer `1`, expected struct Doc"},
    };
    for (const auto& [text, message] : rejected) EXPECT_EQ(read_error<Doc>(text), message) << text;
}

}  // namespace
