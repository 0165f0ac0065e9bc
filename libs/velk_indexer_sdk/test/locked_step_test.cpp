// The locked step of both clients against the development index server: two programs adding
// documents to two databases at once each land every document in their own, and the lock is
// held exactly while a scope lives.

#include <velk/indexer_sdk/blocking_client.hpp>
#include <velk/indexer_sdk/client.hpp>

#include <velk_test/process.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <string>
#include <vector>

namespace {

namespace sdk = velk::indexer;

constexpr int documents = 60;

sdk::Value json(const std::string& text) { return velk::json::parse_json(text).value(); }

bool locked(const std::string& socket) { return velk_test::flock_held(socket + ".lock"); }

// One program: a document at a time, each in a locked step of its own, so that the two
// programs' selections alternate as often as they can.
bool add_blocking(const std::string& socket, const std::string& db) {
    auto client = sdk::BlockingIndexClient::connect(socket);
    if (!client) return false;
    for (int i = 0; i < documents; ++i) {
        auto scope = client->select_locked(db);
        if (!scope || !scope->doc_add(json(R"({"title":")" + db + R"("})"))) return false;
    }
    return true;
}

boost::asio::awaitable<bool> add_awaited(std::string socket, std::string db) {
    auto client = co_await sdk::VelkIndexAPIClient::connect_socket(socket);
    if (!client) co_return false;
    for (int i = 0; i < documents; ++i) {
        auto scope = co_await client->select_locked(db);
        if (!scope) co_return false;
        if (!co_await scope->doc_add(json(R"({"title":")" + db + R"("})"))) co_return false;
    }
    co_return true;
}

// A child process running `program`; its exit status says whether every call succeeded.
template <class Program>
pid_t spawn(Program program) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(program() ? 0 : 1);
    return pid;
}

class LockedStep : public ::testing::Test {
protected:
    velk_test::TempDir dir;
    std::string socket = dir.file("index.sock");
    velk_test::ServerProcess server{INDEX_SERVER_BIN, socket};
};

TEST_F(LockedStep, TwoProgramsKeepTheirDocumentsApart) {
    {
        auto setup = sdk::BlockingIndexClient::connect(socket);
        ASSERT_TRUE(setup);
        for (const char* db : {"alpha", "beta"})
            ASSERT_TRUE(setup->db_create(db, json(R"({"fields":[{"name":"title","field_type":"text"}]})")));
    }
    const std::string s = socket;
    const std::vector<pid_t> programs{
        spawn([s] { return add_blocking(s, "alpha"); }),
        spawn([s] {
            bool ok = false;
            boost::asio::io_context io;
            boost::asio::co_spawn(io, add_awaited(s, "beta"), [&ok](std::exception_ptr e, bool done) { ok = !e && done; });
            io.run();
            return ok;
        }),
    };
    for (const pid_t pid : programs) {
        int status = -1;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a program's call failed";
    }

    auto client = sdk::BlockingIndexClient::connect(socket);
    ASSERT_TRUE(client);
    for (const std::string db : {"alpha", "beta"}) {
        const std::string other = db == "alpha" ? "beta" : "alpha";
        auto scope = client->select_locked(db);
        ASSERT_TRUE(scope) << scope.error().message;
        auto info = scope->db_info();
        ASSERT_TRUE(info);
        EXPECT_EQ(info->data.find("doc_count")->as_int64(), documents) << db;
        auto own = scope->search_query(json(R"({"match":")" + db + R"("})"), 1000);
        auto strays = scope->search_query(json(R"({"match":")" + other + R"("})"), 1000);
        ASSERT_TRUE(own && strays);
        EXPECT_EQ(own->data.find("total")->as_int64(), documents) << db;
        EXPECT_EQ(strays->data.find("total")->as_int64(), 0) << other << "'s documents in " << db;
    }
}

TEST_F(LockedStep, TheLockIsHeldExactlyWhileAScopeHoldsIt) {
    auto client = sdk::BlockingIndexClient::connect(socket);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->db_create("docs", json(R"({"fields":[{"name":"title","field_type":"text"}]})")));
    EXPECT_FALSE(locked(socket));
    {
        auto scope = client->select_locked("docs");
        ASSERT_TRUE(scope) << scope.error().message;
        EXPECT_TRUE(locked(socket));
        EXPECT_EQ(scope->name(), "docs");
        EXPECT_TRUE(scope->doc_add(json(R"({"title":"one"})")));

        // One scope at a time: a second would wait for the first for ever.
        auto second = client->select_locked("docs");
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().message, "this client holds the selection lock already");

        scope->release();
        EXPECT_FALSE(locked(socket));
        auto late = scope->doc_add(json(R"({"title":"two"})"));
        ASSERT_FALSE(late);
        EXPECT_EQ(late.error().text(), "Transport error: the selection of docs was released");
    }
    EXPECT_FALSE(locked(socket));

    // A selection the server refuses releases the lock and says why.
    auto missing = client->select_locked("missing");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("missing"), std::string::npos) << missing.error().message;
    EXPECT_FALSE(locked(socket));
    EXPECT_TRUE(client->select_locked("docs"));
}

}  // namespace
