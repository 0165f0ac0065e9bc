// Reading response bodies into a result value or the error they stand for.

#include <velk/openrpc/envelope.hpp>
#include <velk_json_test/reference.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

using velk::json::Json;
using velk::openrpc::OpenRpcError;
using Kind = OpenRpcError::Kind;

// One body and what reading it must give. A row with a result expects success; the defaults of the
// other fields describe a body that cannot be read, so such a row needs just a name and a body.
struct EnvelopeCase {
    const char* name;
    std::string body;
    // Rows that expect an error of another kind pass {} here, which leaves the optional empty. A
    // JSON null would be a different thing: an engaged optional, sending the test down the success
    // path.
    std::optional<Json> result = std::nullopt;  // the expected result; nothing: an error is expected
    Kind kind = Kind::Deserialization;
    // Matched as a prefix, so the default pins the fixed start of the message and leaves the
    // parser's own detail after it open.
    std::string text = "Deserialization error: Failed to parse response: ";  // prefix of the error's text form
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// EnvelopeCase. Without it a failing row would be shown as a dump of the struct's bytes.
void PrintTo(const EnvelopeCase& c, std::ostream* os) { *os << c.name; }

class Envelope : public testing::TestWithParam<EnvelopeCase> {};

// Runs once per row. An engaged result selects the success checks and returns; otherwise kind and
// text prefix are checked.
TEST_P(Envelope, Reads) {
    const auto& c = GetParam();
    const auto r = velk::openrpc::parse_rpc_response(c.body);
    if (c.result) {
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(velk::json::to_nlohmann(*r), *c.result);
        return;
    }
    // A body that was read by mistake ends the test here, since the checks below need an error to
    // look at.
    ASSERT_FALSE(r) << *r;
    EXPECT_EQ(r.error().kind, c.kind) << r.error().text();
    EXPECT_TRUE(r.error().text().starts_with(c.text)) << r.error().text();
}

// Shared by the rows in which both members are absent or null.
const std::string neither = "Invalid response: Response contains neither result nor error";

// The rows run from results, through errors in readable envelopes, to bodies that cannot be read.
// The version must be a string, but its content is ignored. The id must be an unsigned 64-bit
// integer, even beside an error: 18446744073709551615 passes, one more fails, and so does 1.0. A
// null result or error counts as absent, and a real error wins over a result. Duplicate members
// are rejected at the top level, unknown ones included, while inside the result the last one wins.
// Row names become test names, so they must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rules, Envelope,
    testing::Values(
        EnvelopeCase{"result", R"({"jsonrpc":"2.0","result":{"a":[1]},"id":1})", Json::parse(R"({"a":[1]})")},
        EnvelopeCase{"any_member_order", R"({"id":1,"result":5,"jsonrpc":"2.0"})", Json(5)},
        EnvelopeCase{"whitespace_around", " \r\n\t{\"jsonrpc\":\"2.0\",\"result\":true,\"id\":1} \n", Json(true)},
        EnvelopeCase{"other_members_skipped", R"({"jsonrpc":"2.0","extra":[1,{"x":null}],"result":"r","id":1,"z":0})", Json("r")},
        EnvelopeCase{"other_id_accepted", R"({"jsonrpc":"2.0","result":1,"id":99})", Json(1)},
        EnvelopeCase{"largest_id", R"({"jsonrpc":"2.0","result":1,"id":18446744073709551615})", Json(1)},
        EnvelopeCase{"other_version_accepted", R"({"jsonrpc":"1.0","result":1,"id":1})", Json(1)},
        EnvelopeCase{"empty_version_accepted", R"({"jsonrpc":"","result":1,"id":1})", Json(1)},
        EnvelopeCase{"null_error_ignored", R"({"jsonrpc":"2.0","result":[],"error":null,"id":1})", Json::array()},
        EnvelopeCase{"nested_duplicates_last_wins", R"({"jsonrpc":"2.0","result":{"a":1,"a":2},"id":1})", Json::parse(R"({"a":2})")},
        EnvelopeCase{"result_false_is_a_result", R"({"jsonrpc":"2.0","result":false,"id":1})", Json(false)},

        EnvelopeCase{"error", R"({"jsonrpc":"2.0","error":{"code":-1,"message":"boom"},"id":1})", {}, Kind::RpcError, "RPC error -1: boom"},
        EnvelopeCase{"error_with_data", R"({"jsonrpc":"2.0","error":{"data":7,"code":-1,"message":"boom"},"id":1})", {}, Kind::RpcError, "RPC error -1: boom (data: 7)"},
        EnvelopeCase{"error_beats_result", R"({"jsonrpc":"2.0","result":{"a":1},"error":{"code":-32000,"message":"m","extra":1},"id":1})", {}, Kind::RpcError, "RPC error -32000: m"},
        EnvelopeCase{"result_null", R"({"jsonrpc":"2.0","result":null,"id":1})", {}, Kind::InvalidResponse, neither},
        EnvelopeCase{"neither", R"({"jsonrpc":"2.0","id":1})", {}, Kind::InvalidResponse, neither},
        EnvelopeCase{"both_null", R"({"jsonrpc":"2.0","result":null,"error":null,"id":1})", {}, Kind::InvalidResponse, neither},

        EnvelopeCase{"empty", ""},
        EnvelopeCase{"blank", " "},
        EnvelopeCase{"garbage", "{asdfasdf,[}"},
        EnvelopeCase{"truncated", R"({"jsonrpc":"2.0","result":)"},
        EnvelopeCase{"array", R"([{"jsonrpc":"2.0","result":1,"id":1}])"},
        EnvelopeCase{"string", R"("x")"},
        EnvelopeCase{"null", "null"},
        EnvelopeCase{"trailing_text", R"({"jsonrpc":"2.0","result":1,"id":1} x)"},
        EnvelopeCase{"two_objects", R"({"jsonrpc":"2.0","result":1,"id":1}{"jsonrpc":"2.0","result":1,"id":2})"},
        EnvelopeCase{"duplicate_result", R"({"jsonrpc":"2.0","result":1,"result":2,"id":1})"},
        EnvelopeCase{"duplicate_id", R"({"jsonrpc":"2.0","result":1,"id":1,"id":1})"},
        EnvelopeCase{"duplicate_unknown", R"({"jsonrpc":"2.0","x":1,"result":1,"x":2,"id":1})"},
        EnvelopeCase{"missing_jsonrpc", R"({"result":1,"id":1})"},
        EnvelopeCase{"jsonrpc_number", R"({"jsonrpc":2.0,"result":1,"id":1})"},
        EnvelopeCase{"jsonrpc_null", R"({"jsonrpc":null,"result":1,"id":1})"},
        EnvelopeCase{"missing_id", R"({"jsonrpc":"2.0","result":1})"},
        EnvelopeCase{"id_null_with_error", R"({"jsonrpc":"2.0","error":{"code":-1,"message":"boom"},"id":null})"},
        EnvelopeCase{"id_string_with_error", R"({"jsonrpc":"2.0","error":{"code":-1,"message":"boom"},"id":"1"})"},
        EnvelopeCase{"id_negative_with_error", R"({"jsonrpc":"2.0","error":{"code":-1,"message":"boom"},"id":-1})"},
        EnvelopeCase{"id_fraction", R"({"jsonrpc":"2.0","result":1,"id":1.5})"},
        EnvelopeCase{"id_float", R"({"jsonrpc":"2.0","result":1,"id":1.0})"},
        EnvelopeCase{"id_too_large", R"({"jsonrpc":"2.0","result":1,"id":18446744073709551616})"},
        EnvelopeCase{"error_not_object", R"({"jsonrpc":"2.0","error":"boom","id":1})"},
        EnvelopeCase{"error_code_fraction", R"({"jsonrpc":"2.0","error":{"code":-1.5,"message":"boom"},"id":1})"},
        EnvelopeCase{"error_code_missing", R"({"jsonrpc":"2.0","error":{"message":"boom"},"id":1})"},
        EnvelopeCase{"error_message_missing", R"({"jsonrpc":"2.0","error":{"code":-1},"id":1})"},
        EnvelopeCase{"error_message_number", R"({"jsonrpc":"2.0","error":{"code":-1,"message":1},"id":1})"}),
    [](const auto& info) { return std::string(info.param.name); });

// The parameterized tests run under the suite name Rules/Envelope, so this plain test shares only
// the word Envelope with them and has no parameter.
TEST(Envelope, RpcErrorCarriesTheServersFields) {
    const auto r = velk::openrpc::parse_rpc_response(
        R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"bad \"params\"","data":{"b":null,"a":[1]}},"id":1})");
    ASSERT_FALSE(r);
    // Compares the whole error, not just its text. The escaped quotes in the message arrive
    // decoded, and data is equal although the body gives b before a.
    EXPECT_EQ(r.error(), OpenRpcError::rpc_error(-32602, "bad \"params\"", velk::json::from_nlohmann(Json::parse(R"({"a":[1],"b":null})"))));

    // A null data member is read as no data at all, so the expected error holds nullopt and not a
    // JSON null.
    const auto null_data = velk::openrpc::parse_rpc_response(R"({"jsonrpc":"2.0","error":{"code":1,"message":"m","data":null},"id":1})");
    ASSERT_FALSE(null_data);
    EXPECT_EQ(null_data.error(), OpenRpcError::rpc_error(1, "m", std::nullopt));
}

TEST(Envelope, SyntaxErrorsNameTheirPosition) {
    const auto empty = velk::openrpc::parse_rpc_response("");
    ASSERT_FALSE(empty);
    // An empty body has no character to point at, so the message says that the input ended.
    EXPECT_NE(empty.error().message.find("end of input"), std::string::npos) << empty.error().message;

    // Lines and columns count from 1, and the newline starts the columns again. In the second line
    // two spaces, "id", the colon, the 1 and the first comma fill columns 1 to 9, so the stray
    // second comma is at 10.
    const auto r = velk::openrpc::parse_rpc_response("{\"jsonrpc\":\"2.0\",\n  \"id\":1,,}");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.ends_with(" at line 2 column 10")) << r.error().message;
}

}  // namespace
