// The development servers' request dispatcher, called directly: what a black box cannot
// make its handlers do.

#include <dev_rpc/server.hpp>

#include <gtest/gtest.h>

#include <new>
#include <string>

namespace {

using dev_rpc::Json;

// The id is always 1, the value the failure test expects to find echoed in the response.
std::string call(std::string_view method, const Json& params = Json::object()) {
    return Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}, {"id", 1}}.dump();
}

class DispatcherTest : public ::testing::Test {
protected:
    DispatcherTest() {
        // One handler hands its params straight back; the others leave by the three kinds of
        // exception tested below: the library's own Error, a standard exception, and a plain int
        // that no std::exception handler would catch.
        dispatcher.add("echo", [](const Json& params) { return params; });
        dispatcher.add("throws.error", [](const Json&) -> Json { throw dev_rpc::Error(-32010, "refused"); });
        dispatcher.add("throws.std", [](const Json&) -> Json { throw std::bad_alloc(); });
        dispatcher.add("throws.other", [](const Json&) -> Json { throw 42; });
    }
    Json handle(std::string_view body) {
        std::string response;
        // A throw fails the test here but leaves response empty, so the parse below then throws as
        // well and ends the test.
        EXPECT_NO_THROW(response = dispatcher.handle(body)) << body.substr(0, 80);
        return Json::parse(response);
    }
    dev_rpc::Dispatcher dispatcher;
};

TEST_F(DispatcherTest, AnswersEveryHandlerFailureWithAnErrorObject) {
    struct Case {
        std::string method;
        int code;
        std::string message;
    };
    // An Error keeps its own code and message. Everything else becomes -32603, with the what()
    // text appended when there is one; an int has none, so the message stays bare.
    const Case cases[] = {
        {"throws.error", -32010, "refused"},
        {"throws.std", -32603, "Internal error: std::bad_alloc"},
        {"throws.other", -32603, "Internal error"},
    };
    for (const auto& c : cases) {
        Json response = handle(call(c.method));
        // Compares the whole error object, so an additional member would fail the test too.
        EXPECT_EQ(response["error"], Json({{"code", c.code}, {"message", c.message}})) << c.method;
        EXPECT_EQ(response["id"], 1) << c.method;
    }
}

TEST_F(DispatcherTest, ReadsValuesAsTheDomParserDoes) {
    // The integers sit at the edges of 64 bits: the largest unsigned, the lowest signed, and one
    // too big for either, which the JSON library reads as a double.
    const std::string params[] = {
        R"({})",
        R"({"a":[1,-2,3.5,1e300,18446744073709551615,-9223372036854775808,99999999999999999999]})",
        R"({"nested":{"x":[[],[{}],{"y":null}],"t":true,"f":false},"s":"\u00e9\ud83d\ude00\n"})",
        R"({"dup":1,"dup":{"last":"wins"}})",
        R"({"a":[{"b":[{"c":[]},{}]},[[[]]]]})",
    };
    for (const auto& p : params) {
        // The text is spliced in raw because call() would take a parsed value, and the repeated
        // "dup" key would be merged before the dispatcher saw it.
        Json response = handle(R"({"jsonrpc":"2.0","method":"echo","id":1,"params":)" + p + "}");
        EXPECT_EQ(response["result"], Json::parse(p)) << p;
    }
}

TEST_F(DispatcherTest, RefusesNumbersThatDoNotFitAndDeepNestingAsParseErrors) {
    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    struct Case {
        std::string body;
        std::string message;  // the start of the error message; empty when the body is read
    };
    // The limit is 512 levels in total. The request object and params take two, so nested(510)
    // inside them is read and nested(511) is refused, just as bare nested(512) and nested(513)
    // are.
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","method":"echo","id":1,"params":{"n":1e400}})",
         "Parse error: [json.exception.out_of_range.406] number overflow parsing '1e400'"},
        {"-1e400", "Parse error: [json.exception.out_of_range.406] number overflow parsing '-1e400'"},
        {"[1e-400]", ""},  // underflows to zero: a number that fits
        {R"({"jsonrpc":"2.0","method":"echo","id":1,"params":{"a":)" + nested(510) + "}}", ""},
        {R"({"jsonrpc":"2.0","method":"echo","id":1,"params":{"a":)" + nested(511) + "}}", "Parse error: nesting too deep"},
        {nested(512), ""},
        {nested(513), "Parse error: nesting too deep"},
        {"[1,", "Parse error: [json.exception.parse_error.101] parse error at line 1, column 4"},
    };
    for (const auto& c : cases) {
        Json response = handle(c.body);
        const std::string shown = c.body.substr(0, 80);
        if (c.message.empty()) {
            // Being read is all that counts here: a bare array may still be refused as a request,
            // with another code. The type is checked first because indexing an array by a string
            // key throws.
            EXPECT_FALSE(response.is_object() && response.contains("error") && response["error"]["code"] == -32700)
                << shown << response;
            continue;
        }
        EXPECT_EQ(response["error"]["code"], -32700) << shown;
        EXPECT_TRUE(response["error"]["message"].get<std::string>().starts_with(c.message)) << shown << response;
        // The id is null even for bodies that carry id 1, since nothing from a body that fails to
        // parse is used.
        EXPECT_EQ(response["id"], nullptr) << shown;
    }
}

}  // namespace
