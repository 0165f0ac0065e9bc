// doc import's stages on their own: the resume record, the source's skipping and positions,
// and the turn the workers share.

#include "../src/import_ledger.hpp"
#include "../src/import_sender.hpp"
#include "../src/import_source.hpp"

#include <velk_test/process.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace velk::cli::import {
namespace {

using namespace std::chrono_literals;

// A document counts as added only if its line carries a result; a line with an error leaves it to
// be sent again.
TEST(ImportResumed, RecordsTheAddedNumbersInAnyOrder) {
    velk_test::TempDir dir;
    std::string text;
    // Answered out of order, as several jobs answer; 4 refused, 6 unanswered.
    for (const int n : {2, 0, 1, 5, 3, 9, 8, 7}) text += R"({"input":"a","line":1,"document":)" + std::to_string(n) + R"(,"result":{}})" "\n";
    text += R"({"input":"b","line":5,"document":4,"error":"refused"})" "\n";
    text += R"({"input":"b","line":7,"document":6,"error":"cut off","unanswered":true})" "\n";
    velk_test::write_file(dir.file("r.jsonl"), text);
    const auto resumed = Resumed::read(dir.file("r.jsonl"));
    ASSERT_TRUE(resumed) << resumed.error().message;
    // Goes past 9, the highest number recorded, so that 10 and 11 must come back as not added.
    std::vector<int> added;
    for (int n = 0; n < 12; ++n)
        if (resumed->added(static_cast<std::uint64_t>(n))) added.push_back(n);
    EXPECT_EQ(added, (std::vector<int>{0, 1, 2, 3, 5, 7, 8, 9}));
    // "b" has only error lines, yet it is listed: inputs are collected from refused and unanswered
    // documents too.
    EXPECT_EQ(resumed->inputs(), (std::set<std::string>{"a", "b"}));

    velk_test::write_file(dir.file("bad.jsonl"), text + "{\"input\":\"a\"}\n");
    EXPECT_EQ(Resumed::read(dir.file("bad.jsonl")).error().message, dir.file("bad.jsonl") + ":11: not a line of a --results file");
}

TEST(ImportSource, SkipsResumesAndFoldsPositions) {
    velk_test::TempDir dir;
    // Five documents, numbered 0 to 4, one to a line. The third is cut off but still takes number
    // 2, so those after it keep their numbers.
    velk_test::write_file(dir.file("in.jsonl"), "{\"n\":0}\n{\"n\":1}\n  {\"n\":\n{\"n\":3}\n{\"n\":4}\n");
    velk_test::write_file(dir.file("r.jsonl"), R"({"input":")" + dir.file("in.jsonl") + R"(","line":4,"document":3,"result":{}})" "\n");
    const auto resumed = Resumed::read(dir.file("r.jsonl"));
    ASSERT_TRUE(resumed);
    DocImport options;
    options.file = {dir.file("in.jsonl")};
    options.skip = 1;
    // Lets the source go on past the broken document 2 to reach 4.
    options.on_error = "skip";
    auto source = Source::open(options, 1 << 20, &*resumed);
    ASSERT_TRUE(source) << source.error().message;
    Ledger ledger(options, Presentation{});
    std::vector<std::uint64_t> sent;
    while (auto item = source->next(ledger)) {
        EXPECT_EQ(item->place.line, item->place.index + 1);
        sent.push_back(item->place.index);
    }
    EXPECT_EQ(sent, (std::vector<std::uint64_t>{1, 4}));  // 0 skipped, 2 not JSON, 3 added before

    // The directory is the second input, after a readable one, and open() itself must report it,
    // before next() is called.
    options.file.push_back(dir.path());
    EXPECT_EQ(Source::open(options, 1 << 20).error().message, "cannot read " + dir.path() + ": Is a directory");
    // Back to the one good input, so that only the mismatch with the resumed record can make
    // open() fail.
    options.file = {dir.file("in.jsonl")};
    velk_test::write_file(dir.file("other.jsonl"), R"({"input":"other","line":1,"document":0,"result":{}})" "\n");
    const auto other = Resumed::read(dir.file("other.jsonl"));
    ASSERT_TRUE(other);
    EXPECT_EQ(Source::open(options, 1 << 20, &*other).error().message,
              "the results resumed from record documents of other, which is not among the inputs");
}

// Workers share one selection: a slice is never changed while a call is in it, and every call
// runs under the lock.
TEST(ImportTurn, NoCallOverlapsAChangeOfSlice) {
    velk_test::TempDir dir;
    const std::string socket = dir.file("s.sock");
    velk_test::write_file(socket, "");  // the lock takes its owner and mode
    std::atomic<int> in_calls{0}, selects{0}, overlaps{0};
    DocImport options;
    Ledger ledger(options, Presentation{});
    Turn turn([&] { return velk::indexer::SelectionLock::acquire(socket, std::nullopt); },
              [&](velk::openrpc::BlockingRunner&) -> velk::openrpc::Outcome<> {
                  // A selection made while a worker is between enter() and leave() would find the
                  // count above zero.
                  if (in_calls.load() != 0) ++overlaps;
                  ++selects;
                  return {};
              },
              TurnPolicy{1ms, 0ms, 0});
    std::vector<std::thread> workers;
    // Each worker sleeps at least 200 times 20 us, 4 ms in all, so the run outlasts a slice of 1
    // ms and the selection has to be made again.
    for (int w = 0; w < 4; ++w)
        workers.emplace_back([&] {
            velk::openrpc::BlockingRunner runner;
            for (int k = 0; k < 200; ++k) {
                // A failed assertion returns from this lambda only; the other workers go on and
                // the joins below still complete.
                ASSERT_TRUE(turn.enter(runner, ledger));
                // Raised after enter() and lowered before leave(), so the count never covers time
                // outside a turn.
                ++in_calls;
                std::this_thread::sleep_for(20us);
                --in_calls;
                turn.leave();
            }
        });
    // All workers must be done before the turn is ended and the counters are read.
    for (auto& w : workers) w.join();
    turn.end();
    EXPECT_EQ(overlaps, 0);
    EXPECT_GT(selects, 1) << "slices of 1 ms end and are taken again";
    // Stopped only now, since enter() refuses from here on and would fail the workers' assertions.
    ledger.stop();
    velk::openrpc::BlockingRunner runner;
    EXPECT_FALSE(turn.enter(runner, ledger)) << "a stopped import takes no turn";
}

}  // namespace
}  // namespace velk::cli::import
