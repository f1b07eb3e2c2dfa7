/*
 * Follows trace lines through the states of the log: standard output until a file is asked for,
 * nowhere after a refusal, then the first file that opens. A simulated PC captures the output and
 * the file's text.
 */
#include "platform/simulated/Pc.h"
#include "support/ConsolePrint.h"
#include "support/DebugLine.h"

#include <gmock/gmock.h>

namespace {

// One test, because a log that has been opened stays open for the life of the process.
TEST(TraceLog, GoesToTheStandardOutputThenNowhereThenToTheFirstFileThatOpens)
{
    Simulated::Pc& pc = Simulated::ResetPc();
    pc.captureText = true;

    DebugLine().AppendLiteral("early");
    pc.logFileOpens = false;
    DebugLine::OpenLogFile("refused.log");
    DebugLine().AppendLiteral("lost");
    pc.logFileOpens = true;
    DebugLine::OpenLogFile("first.log");
    DebugLine().AppendInt(-14).AppendUnsigned(4'000'000'000).AppendChar('E').AppendWide(L"EA:x").AppendLiteral("ok");
    // This changes nothing: the line below still goes to first.log.
    DebugLine::OpenLogFile("second.log");
    DebugLine("a/b.cpp", 7).AppendWide(L"wide");
    ConsolePrint("console %d\n", 5);

    EXPECT_EQ(pc.output, "early \nconsole 5\n");
    EXPECT_EQ(pc.log, "-14 4000000000 E EA:xok \n"
                      "a/b.cpp :     7 : [D] wide\n");
    EXPECT_THAT(pc.logPaths, testing::ElementsAre("first.log"));
}

} // namespace
