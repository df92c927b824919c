// The Android log stand-in: one line per call on standard error, with the
// priority letter and the tag, and lines that tests can capture.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "portability/platform_log.h"
#include "support/log_capture_scope.h"

namespace {

TEST(PlatformLog, WritesPriorityLetterTagAndTextOnStandardError) {
    struct Case {
        int prio;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {ANDROID_LOG_VERBOSE, "V/debug_tag: v 1\n"}, {ANDROID_LOG_DEBUG, "D/debug_tag: v 1\n"},
        {ANDROID_LOG_INFO, "I/debug_tag: v 1\n"},    {ANDROID_LOG_WARN, "W/debug_tag: v 1\n"},
        {ANDROID_LOG_ERROR, "E/debug_tag: v 1\n"},   {ANDROID_LOG_FATAL, "F/debug_tag: v 1\n"},
    };
    for (const auto& c : cases) {
        // Capture starts anew for each case, so the comparison sees the output of one call only.
        testing::internal::CaptureStderr();
        __android_log_print(c.prio, "debug_tag", "v %d", 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected) << c.prio;
    }
}

TEST(PlatformLog, TextEndingInNewlineGetsNoSecondOne) {
    testing::internal::CaptureStderr();
    // The text already ends in a newline, so its "\r\n" is kept as it is and no further "\n"
    // follows.
    __android_log_print(ANDROID_LOG_DEBUG, "RP1210_LOG", "%s", "line\r\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "D/RP1210_LOG: line\r\n");
}

TEST(PlatformLog, CaptureSeesTheExactTextAndCanSilenceStandardError) {
    // This outer capture shows what still reaches standard error while the inner scope is active;
    // the last check expects nothing.
    testing::internal::CaptureStderr();
    {
        velko_test::LogCaptureScope capture(/*echo=*/false);
        // The result counts the formatted text alone: "family 5" has 8 characters, without the
        // tag, the priority letter or a newline.
        EXPECT_EQ(__android_log_print(ANDROID_LOG_INFO, "RP1210_TEST", "family %d", 5), 8);
        __android_log_print(ANDROID_LOG_ERROR, "debug_test", "x");
        const auto lines = capture.Lines();
        // Stops the test on a wrong count, because the lines below index into the vector.
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].prio, ANDROID_LOG_INFO);
        EXPECT_EQ(lines[0].tag, "RP1210_TEST");
        EXPECT_EQ(lines[0].text, "family 5");
        // Texts picks by tag, so the "RP1210_TEST" line is left out.
        EXPECT_EQ(capture.Texts("debug_test"), std::vector<std::string>{"x"});
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(PlatformLog, NullTagAndNullFormatAreHarmless) {
    velko_test::LogCaptureScope capture;
    EXPECT_EQ(__android_log_print(ANDROID_LOG_INFO, nullptr, "a"), 1);
    // A null format gives a negative result and records no line, which is why the count below is
    // still 1.
    EXPECT_LT(__android_log_print(ANDROID_LOG_INFO, "t", nullptr), 0);
    ASSERT_EQ(capture.Lines().size(), 1u);
    // A null tag is recorded as empty text.
    EXPECT_EQ(capture.Lines()[0].tag, "");
}

TEST(PlatformLog, ConcurrentLinesStayWhole) {
    velko_test::LogCaptureScope capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            // Four threads with 200 lines each make the 800 lines expected below.
            for (int i = 0; i < 200; ++i) __android_log_print(ANDROID_LOG_DEBUG, "tag", "thread %d line %d", t, i);
        });
    for (auto& thread : threads) thread.join();
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 800u);
    // rfind with position 0 can match only at the very start, so it tests the prefix; a line that
    // began with a piece of another would fail.
    for (const auto& line : lines) EXPECT_EQ(line.text.rfind("thread ", 0), 0u);
}

}  // namespace
