// The run's event stream on its own: progress held to a few lines a second
// with the last one told before the end, and a stream that fails told once
// without ending the process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "state/run_events.h"
#include "tests/support/temp_path.h"

namespace {

using tavcom::EventLine;
using tavcom::RunEvents;

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string ReadAll(const std::string& path) {
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
        std::fclose(f);
    }
    return text;
}

TEST(RunEvents, ProgressIsHeldToItsRateAndTheLastIsTold) {
    const std::string path = tavcom::test::UniqueTempPath("run_events_rate", ".jsonl").string();
    setenv("TAVCOM_EVENTS", path.c_str(), 1);
    {
        RunEvents events;
        events.openFromEnvironment();
        ASSERT_TRUE(events.active());
        events.setWork("records", 1000);
        // Far faster than the interval: only the first goes out at once.
        for (int32_t done = 1; done <= 1000; ++done) events.progress(done);
        events.end(EventLine("end"));
    }
    unsetenv("TAVCOM_EVENTS");
    const std::string text = ReadAll(path);
    EXPECT_EQ(Count(text, "\"event\":\"progress\""), 2u) << text;
    EXPECT_NE(text.find("\"done\":1000,\"of\":1000"), std::string::npos) << text;
    EXPECT_LT(text.find("\"done\":1000"), text.find("\"event\":\"end\""));
    EXPECT_EQ(Count(text, "\n"), 3u);
    std::remove(path.c_str());
}

TEST(RunEvents, AReaderThatHasGoneIsToldOnceAndTheRunGoesOn) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    close(pipeFds[0]);
    const std::string name = "fd:" + std::to_string(pipeFds[1]);
    setenv("TAVCOM_EVENTS", name.c_str(), 1);
    testing::internal::CaptureStderr();
    {
        RunEvents events;
        events.openFromEnvironment();
        ASSERT_TRUE(events.active());
        // SIGPIPE at its default would end this test process here.
        events.emit(EventLine("start"));
        events.retry("call-up", "nak", 1, 3);
        events.end(EventLine("end"));
        EXPECT_FALSE(events.active());
    }
    const std::string told = testing::internal::GetCapturedStderr();
    unsetenv("TAVCOM_EVENTS");
    close(pipeFds[1]);
    EXPECT_EQ(told, "tavcom: TAVCOM_EVENTS: " + name + ": Broken pipe (the events end here)\n");
}

TEST(EventLine, EscapesWhatWouldBreakTheLine) {
    EventLine line("end");
    line.text("name", "a\"b\\c\nd\x01\xff").cp857("message", "Dosya A\x87\x8Dlamad\x8D").null("reason");
    EXPECT_EQ(line.finish(),
              "{\"event\":\"end\",\"name\":\"a\\\"b\\\\c\\nd\\u0001\\ufffd\",\"message\":\"Dosya Açılamadı\","
              "\"reason\":null}\n");
}

}  // namespace
