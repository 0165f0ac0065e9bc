// Where doc add's DOC and db create's schema come from, and the bound on what is read for them.

#include "../src/document_input.hpp"

#include <velk_test/process.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

namespace velk::cli {
namespace {

// Standard input replaced by a pipe holding `bytes`, for one scope.
class PipedStdin {
public:
    explicit PipedStdin(const std::string& bytes) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));  // within a pipe's room
        ::close(fds[1]);
        saved_ = ::dup(STDIN_FILENO);
        ::dup2(fds[0], STDIN_FILENO);
        ::close(fds[0]);
    }
    ~PipedStdin() {
        ::dup2(saved_, STDIN_FILENO);
        ::close(saved_);
    }
    // What is left unread in the pipe.
    int left() const {
        int n = 0;
        ::ioctl(STDIN_FILENO, FIONREAD, &n);
        return n;
    }

private:
    int saved_;
};

TEST(DocumentInput, StandardInputAndFilesAreReadUpToTheLimit) {
    constexpr std::size_t limit = 1000;
    velk_test::TempDir dir;
    const std::string at_limit(limit, 'a'), over(limit + 1, 'b');
    velk_test::write_file(dir.file("at_limit"), at_limit);
    velk_test::write_file(dir.file("over"), over);

    const auto at = [](std::string path) { return path.insert(0, 1, '@'); };
    EXPECT_EQ(document_text(at(dir.file("at_limit")), limit).value(), at_limit);
    EXPECT_EQ(document_text(at(dir.file("over")), limit).error().message, dir.file("over") + " is larger than the limit of 1000 bytes");
    EXPECT_EQ(document_text("@/dev/zero", 1 << 20).error().message, "/dev/zero is larger than the limit of 1 MiB");
    {
        PipedStdin in(at_limit);
        EXPECT_EQ(document_text("-", limit).value(), at_limit);
    }
    {
        // Refused as soon as it is known: no more than one byte past the limit was read.
        PipedStdin in(std::string(5000, 'c'));
        EXPECT_EQ(document_text("-", limit).error().message, "standard input is larger than the limit of 1000 bytes");
        EXPECT_GE(in.left(), static_cast<int>(5000 - limit - 1));
    }
    EXPECT_EQ(document_text("{\"a\":1}", 3).value(), "{\"a\":1}") << "the argument itself is no input to bound";
}

}  // namespace
}  // namespace velk::cli
