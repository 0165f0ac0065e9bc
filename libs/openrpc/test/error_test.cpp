/*
 * Checks how an OpenRpcError is shown and how it turns into the general Error. Errors built by the
 * factory functions are compared with their exact text(), and converting one must carry that same
 * text over as the message. Streaming an error gives a separate form that names its parts and
 * leaves out the wording meant for text().
 */
#include <velk/openrpc/error.hpp>
#include <velk_json_test/reference.hpp>

#include <gtest/gtest.h>

#include <sstream>

namespace {

using velk::json::Json;
using velk::json::Value;
using velk::openrpc::OpenRpcError;

struct TextCase {
    OpenRpcError error;
    const char* text;
};

TEST(Error, TextForms) {
    // Data follows the message as compact JSON, with members sorted and non-ASCII characters
    // written as UTF-8 bytes, not as escapes. An empty message still leaves the space after the
    // colon, and INT64_MIN shows that the code keeps all 64 bits.
    const TextCase cases[] = {
        {OpenRpcError::connection("Failed to connect to /x: No such file or directory"),
         "Connection error: Failed to connect to /x: No such file or directory"},
        {OpenRpcError::serialization("bad"), "Serialization error: bad"},
        {OpenRpcError::deserialization("Failed to parse response: x"), "Deserialization error: Failed to parse response: x"},
        {OpenRpcError::transport("HTTP 500 Internal Server Error from /rpc: boom"),
         "Transport error: HTTP 500 Internal Server Error from /rpc: boom"},
        {OpenRpcError::invalid_response("Response contains neither result nor error"),
         "Invalid response: Response contains neither result nor error"},
        {OpenRpcError::rpc_error(-1, "boom", std::nullopt), "RPC error -1: boom"},
        {OpenRpcError::rpc_error(-1, "boom", Value(7)), "RPC error -1: boom (data: 7)"},
        {OpenRpcError::rpc_error(-32601, "Method not found", velk::json::from_nlohmann(Json::parse(R"({"b":[1,"x"],"a":"\u00e9"})"))),
         "RPC error -32601: Method not found (data: {\"a\":\"\xC3\xA9\",\"b\":[1,\"x\"]})"},
        {OpenRpcError::rpc_error(INT64_MIN, "", std::nullopt), "RPC error -9223372036854775808: "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.text(), c.text);
        EXPECT_EQ(velk::openrpc::Error(c.error).message, c.text);
    }
}

// Results of text take a plain string as their value, never as their error.
TEST(Error, PlainValuesAreResultsAndErrorsConvertIntoTheGeneralError) {
    const velk::openrpc::Outcome<std::string> text = std::string("text");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "text");
    const velk::openrpc::Result<std::string> rpc_text = std::string("text");
    ASSERT_TRUE(rpc_text);
    EXPECT_EQ(*rpc_text, "text");

    // The error converts on its way into the Outcome, so what is left of it is the message, with
    // the prefix of its kind already in it.
    const velk::openrpc::Outcome<std::string> failed = OpenRpcError::transport("boom");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "Transport error: boom");
    EXPECT_EQ(velk::openrpc::Error::msg("plain").message, "plain");
}

TEST(Error, DebugFormIsStructural) {
    std::ostringstream text, rpc;
    text << OpenRpcError::transport("boom");
    rpc << OpenRpcError::rpc_error(-1, "boom", Value(7));
    EXPECT_NE(text.str().find("Transport"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("boom"), std::string::npos) << text.str();
    // The prefix belongs to text(); finding it here would mean that the stream operator had merely
    // forwarded to that function.
    EXPECT_EQ(text.str().find("Transport error: "), std::string::npos) << text.str();
    // Looks for names and values one by one, so the layout between them may change freely.
    for (const char* part : {"RpcError", "code", "-1", "message", "boom", "data", "7"})
        EXPECT_NE(rpc.str().find(part), std::string::npos) << part << " in " << rpc.str();
}

}  // namespace
