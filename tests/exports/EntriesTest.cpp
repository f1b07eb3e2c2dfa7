/*
 * Runs the exported entry functions against a simulated meter and compares their statuses, the
 * contents left behind and the log. The EntryExports fixture opens the meter and writes two small
 * files, which most tests then change or try to misuse. Read returns either the text or "status
 * n", so a failure can be compared like contents. Tests that ask what has reached the meter call
 * Reconnect before they read again. The later ones make the host's callback throw, let memory run
 * out, or pull the cable.
 */
#include "tests/exports/Host.h"
#include "tests/fixtures/Noise.h"

#include <functional>

namespace {

using testing::AnyOf;
using testing::ElementsAre;
using testing::UnorderedElementsAre;

class EntryExports : public Host {
protected:
    void SetUp() override
    {
        Plug();
        ASSERT_TRUE(kdsOpen(L"E"));
        ASSERT_EQ(kdsCreateEntry(L"EA:dir"), KDS_OK);
        ASSERT_EQ(Write(L"EA:dir/a", "alpha"), KDS_OK);
        // The slash after the colon makes no difference: Contents reads the same file as
        // "EA:dir/b".
        ASSERT_EQ(Write(L"EA:/dir/b", "bravo"), KDS_OK);
        // Discards the lines of the preparation, so a test sees only those of its own calls.
        TakeLog();
    }

    // Shows both files at once, and a missing one in its place: "status 3 bravo".
    static std::string Contents() { return Read(L"EA:dir/a", 5) + " " + Read(L"EA:dir/b", 5); }
};

TEST_F(EntryExports, ChangesSurviveReopening)
{
    // Two bytes replace the start of "alpha", giving "ALpha". The swap moves that to "b", the
    // directory becomes "new", and "a", now holding "bravo", is removed. Four bytes from offset 1
    // of "new/b" are therefore "Lpha".
    EXPECT_EQ(Write(L"EA:dir/a", "AL"), KDS_OK);
    EXPECT_EQ(kdsSwapEntries(L"EA:dir/a", L"EA:/dir/b"), KDS_OK);
    EXPECT_EQ(kdsRenameEntry(L"EA:dir", L"new"), KDS_OK);
    EXPECT_EQ(kdsRemoveEntry(L"EA:new/a"), KDS_OK);
    EXPECT_EQ(kdsWriteEntry(L"EA:new/empty", nullptr, 0), KDS_OK);
    // Of the five changes only the swap and the rename leave lines here.
    EXPECT_EQ(TakeLog(), "swapEntries EA:dir/a <-> EA:/dir/b \nrenameEntry EA:dir -> new \n");

    Reconnect();
    EXPECT_THAT(List(L"EA:new"), UnorderedElementsAre(L"b", L"empty"));
    TakeLog();
    EXPECT_EQ(Read(L"EA:new/b", 4, 1), "Lpha");
    EXPECT_EQ(TakeLog(), "readEntry EA:new/b \n\tsize 5 \n\toffset 1 \n");
}

TEST_F(EntryExports, AListingGivesEachFieldAndLeavesThemAloneAtItsEnd)
{
    ASSERT_EQ(kdsCreateEntry(L"EA:long"), KDS_OK);
    ASSERT_EQ(Write(L"EA:long/0123456789abcdef", std::string(4660, 'x')), KDS_OK);
    Entry entry;
    ASSERT_EQ(entry.Get(L"EA:long"), KDS_OK);
    // The name has 16 characters, but the caller gets the first 15 and the terminator. The log
    // below shows all 16.
    EXPECT_STREQ(entry.name, L"0123456789abcde");
    EXPECT_EQ(std::tuple(entry.kind, entry.attributes, entry.size), std::tuple(KDS_KIND_FILE, 3, 4660U));

    Entry end;
    // An empty path asks for the next entry of the listing in progress. Neither the end of a
    // listing nor a failure may write to the caller's fields.
    EXPECT_EQ(end.Get(L""), KDS_NOT_FOUND);
    EXPECT_EQ(end.Get(L"EA:dir/a"), KDS_NOT_A_DIRECTORY);
    EXPECT_STREQ(end.name, L"untouched......");
    EXPECT_EQ(TakeLog(),
              "getEntry EA:long \n\t 0123456789abcdef \nEndOfDirectory 3 \ngetEntry EA:dir/a \nfailed status 8 \n");
}

TEST_F(EntryExports, ASwapEndsTheListing)
{
    ASSERT_EQ(Write(L"EA:x", "x"), KDS_OK);
    ASSERT_EQ(Write(L"EA:y", "y"), KDS_OK);
    // The listing of "EA:dir" ends even when the swap is in another directory, and even when it is
    // refused because its entries lie in different ones.
    const std::tuple<const wchar_t*, const wchar_t*, KdsStatus> swaps[] = {
        {L"EA:dir/a", L"EA:dir/b", KDS_OK}, {L"EA:x", L"EA:y", KDS_OK}, {L"EA:dir/a", L"EA:x", KDS_ACCESS_DENIED}};
    for (const auto& [a, b, answer] : swaps) {
        SCOPED_TRACE(testing::Message() << a << " " << b);
        Entry entry;
        ASSERT_EQ(entry.Get(L"EA:dir"), KDS_OK);
        EXPECT_EQ(kdsSwapEntries(a, b), answer);
        // One of the two entries has not been listed yet, so NOT_FOUND can only come from the
        // swap.
        EXPECT_EQ(entry.Get(L""), KDS_NOT_FOUND);
    }
}

TEST_F(EntryExports, ARelativePathIsFollowedOnce)
{
    // Listing "dir" also makes it the place where the next relative path starts, which is why a
    // bare "b" is found afterwards. If the path were followed twice, "dir" would be sought inside
    // itself.
    EXPECT_THAT(List(L"dir"), UnorderedElementsAre(L"a", L"b"));
    EXPECT_EQ(Read(L"b", 5), "bravo");
}

TEST_F(EntryExports, ADirectoryCanBeEmptiedAndRemovedWhileItIsListed)
{
    Entry entry;
    // The bare name resolves within the listed directory. If a removal made the listing skip an
    // entry, that entry would remain and the directory could not be removed below.
    for (KdsStatus status = entry.Get(L"EA:dir"); status == KDS_OK; status = entry.Get(L""))
        ASSERT_EQ(kdsRemoveEntry(entry.name), KDS_OK);
    EXPECT_EQ(kdsRemoveEntry(L"EA:dir"), KDS_OK);
    EXPECT_THAT(List(L"EA:"), ElementsAre());
}

TEST_F(EntryExports, APathWithoutANameNeverFallsBackOnThePreviousFile)
{
    const uint64_t writes = meter->counters.writes;
    for (const wchar_t* path : {L"EA:dir/", L"EA:", L"", L"EA:dir/.", L".."}) {
        // Makes "a" the previous file again in each round, so a call that fell back on it would
        // succeed or change it.
        ASSERT_EQ(Read(L"EA:dir/a", 5), "alpha");
        EXPECT_EQ(Read(path, 5), "status 2");
        EXPECT_EQ(Write(path, "wrong"), KDS_BAD_ARGUMENT);
        EXPECT_EQ(kdsRenameEntry(path, L"wrong"), KDS_BAD_ARGUMENT);
        EXPECT_EQ(kdsSwapEntries(path, L"EA:dir/b"), KDS_BAD_ARGUMENT);
        EXPECT_EQ(kdsSwapEntries(L"EA:dir/b", path), KDS_BAD_ARGUMENT);
    }
    // The statuses alone would not show a change made before the refusal; the write count does.
    EXPECT_EQ(meter->counters.writes, writes);
}

TEST_F(EntryExports, ATextThatIsNullOrDoesNotNarrowNamesNothing)
{
    const uint64_t writes = meter->counters.writes;
    // If the character that cannot be narrowed were simply dropped, the first path would name the
    // existing "EA:dir/a", and the removal would destroy it.
    for (const wchar_t* path : {L"EA:dir/a\u65E5", static_cast<const wchar_t*>(nullptr)}) {
        EXPECT_EQ(Entry().Get(path), KDS_BAD_ARGUMENT);
        EXPECT_EQ(Read(path, 5), "status 2");
        EXPECT_EQ(Write(path, "wrong"), KDS_BAD_ARGUMENT);
        EXPECT_EQ(kdsCreateEntry(path), KDS_BAD_ARGUMENT);
        EXPECT_EQ(kdsRemoveEntry(path), KDS_BAD_ARGUMENT);
        EXPECT_EQ(kdsRenameEntry(path, L"c"), KDS_BAD_ARGUMENT);
        EXPECT_EQ(kdsSwapEntries(path, L"EA:dir/b"), KDS_BAD_ARGUMENT);
        EXPECT_EQ(kdsSwapEntries(L"EA:dir/b", path), KDS_BAD_ARGUMENT);
    }
    // The new name is held to the same rule as the path.
    EXPECT_EQ(kdsRenameEntry(L"EA:dir/a", L"c\u65E5"), KDS_BAD_ARGUMENT);
    EXPECT_EQ(kdsRenameEntry(L"EA:dir/a", nullptr), KDS_BAD_ARGUMENT);
    EXPECT_EQ(meter->counters.writes, writes);
}

TEST_F(EntryExports, EachMistakeHasItsStatus)
{
    Entry entry;
    EXPECT_EQ(kdsGetEntry(L"EA:", entry.name, &entry.kind, &entry.attributes, nullptr), KDS_BAD_ARGUMENT);
    EXPECT_EQ(kdsReadEntry(L"EA:dir/a", nullptr, 0, 1), KDS_BAD_ARGUMENT);
    // Null bytes are accepted only with length 0. The read that follows shows that the refused
    // write has not created the file.
    EXPECT_EQ(kdsWriteEntry(L"EA:dir/c", nullptr, 1), KDS_BAD_ARGUMENT);
    EXPECT_EQ(Read(L"EA:dir/c", 1), "status 3");
    EXPECT_EQ(Read(L"EA:dir", 1), "status 7");
    // Offset 5 is the end of the five bytes: reading nothing there succeeds, reading one byte does
    // not.
    EXPECT_EQ(Read(L"EA:dir/a", 0, 5), "");
    EXPECT_EQ(Read(L"EA:dir/a", 5, 1), "status 17");
    EXPECT_EQ(Read(L"EA:dir/a", 1, 0x80000000), "status 17");
    // 17 characters are too many; the listing test stores a name of 16.
    EXPECT_EQ(Write(L"EA:0123456789abcdefg", "x"), KDS_NOT_SUPPORTED);
    EXPECT_EQ(Write(L"EA:dir/a", std::string(100000, 'x')), KDS_NO_SPACE);
    EXPECT_EQ(kdsCreateEntry(L"EA:dir"), KDS_EXISTS);
    EXPECT_EQ(kdsRemoveEntry(L"EA:dir"), KDS_NOT_EMPTY);
    EXPECT_EQ(kdsRenameEntry(L"EA:dir/c", L"d"), KDS_NOT_FOUND);
    EXPECT_EQ(kdsRenameEntry(L"EA:dir/a", L"b"), KDS_EXISTS);
    EXPECT_EQ(kdsSwapEntries(L"EA:dir/a", L"EA:b"), KDS_ACCESS_DENIED);
    // None of the refused calls has altered the files, not even the write that ran out of space.
    EXPECT_EQ(Contents(), "alpha bravo");
}

TEST_F(EntryExports, AFailedReadDoesNotBlockTheRemoval)
{
    ASSERT_EQ(Read(L"EA:dir/a", 1, 6), "status 17");
    // The size is logged but no offset, so the read failed in between. The removal that follows
    // would suffer if the file were left open.
    EXPECT_EQ(TakeLog(), "readEntry EA:dir/a \n\tsize 5 \n");
    EXPECT_EQ(kdsRemoveEntry(L"EA:dir/a"), KDS_OK);
    EXPECT_EQ(Contents(), "status 3 bravo");
}

TEST_F(EntryExports, NeedAnOpenMeter)
{
    kdsClose();
    // Not every function answers NOT_OPEN: a listing by path, a creation and a removal answer as
    // though the path did not exist.
    EXPECT_EQ(Entry().Get(L""), KDS_NOT_OPEN);
    EXPECT_EQ(Read(L"EA:dir/a", 1), "status 16");
    EXPECT_EQ(Write(L"EA:dir/a", "x"), KDS_NOT_OPEN);
    EXPECT_EQ(kdsRenameEntry(L"EA:dir/a", L"c"), KDS_NOT_OPEN);
    EXPECT_EQ(kdsSwapEntries(L"EA:dir/a", L"EA:dir/b"), KDS_NOT_OPEN);
    EXPECT_EQ(Entry().Get(L"EA:dir"), KDS_NOT_A_DIRECTORY);
    EXPECT_EQ(kdsCreateEntry(L"EA:c"), KDS_NOT_FOUND);
    EXPECT_EQ(kdsRemoveEntry(L"EA:dir/a"), KDS_NOT_FOUND);
}

TEST_F(EntryExports, AHostsExceptionDoesNotBreakOffAWrite)
{
    // Throws at each report. The write must still finish and report 100, so the exception may not
    // pass through the export.
    kdsSetProgressCallback([](int32_t percent) { throw percent; });
    EXPECT_EQ(Write(L"EA:dir/a", "ALPHA"), KDS_OK);
    EXPECT_THAT(TakeLog(), testing::EndsWith("\tprogress 100 \n"));
    EXPECT_EQ(Contents(), "ALPHA bravo");
}

class RemovalProgress : public Host {
protected:
    // Static, because the progress callback is a plain function pointer and its lambda can capture
    // nothing.
    static inline size_t writes_ = 0;
    static inline std::vector<std::pair<int32_t, size_t>> reported_; // Each percentage, with the writes before it.
};

// The bar of a long removal moves with the release of its clusters, which is most of its writes, and is full only
// near their end.
TEST_F(RemovalProgress, FollowsTheRelease)
{
    Plug(Simulated::kChip264x2048, {{'A', 8, 2047}});
    Reconnect();
    const std::vector<uint8_t> bytes = Noise(60000, 3);
    ASSERT_EQ(kdsWriteEntry(L"EA:big", bytes.data(), static_cast<uint32_t>(bytes.size())), KDS_OK);
    // The file is complete before the observer is set, so only writes from here on are counted.
    Reconnect();
    meter->ObserveWrites([](size_t, std::span<const uint8_t>) { ++writes_; });
    kdsSetProgressCallback([](int32_t percent) { reported_.emplace_back(percent, writes_); });
    ASSERT_EQ(kdsRemoveEntry(L"EA:big"), KDS_OK);
    meter->ObserveWrites(nullptr);
    kdsSetProgressCallback(nullptr);

    ASSERT_GT(writes_, 200U);
    // Gives the number of writes made when the progress first reached the percentage. It
    // dereferences what it finds, so a report that high must exist; the check for a final 100 has
    // to come first.
    const auto firstAt = [&](int32_t percent) {
        return std::ranges::find_if(reported_, [&](const auto& seen) { return seen.first >= percent; })->second;
    };
    ASSERT_EQ(reported_.back().first, 100);
    // Of 300 writes, more than 100 must precede the 50 and more than 200 the 100.
    EXPECT_GT(firstAt(50), writes_ / 3);
    EXPECT_GT(firstAt(100), writes_ * 2 / 3);
}

TEST_F(EntryExports, RunningOutOfMemoryIsAnAnswer)
{
    // Throws out of the meter's write, deep below the export, which has to turn it into a status.
    meter->ObserveWrites([](auto, auto) { throw std::bad_alloc(); });
    EXPECT_EQ(Write(L"EA:dir/a", "ALPHA"), KDS_NO_MEMORY);
    // The observer still throws, so closing fails as well. It is taken away before the
    // reconnection, which then finds the old contents.
    EXPECT_FALSE(kdsClose());
    meter->ObserveWrites(nullptr);
    Reconnect();
    EXPECT_EQ(Contents(), "alpha bravo");
}

TEST_F(EntryExports, AnEntryThatCannotBeLookedUpIsNotCalledMissing)
{
    // Enough entries that the last one lies in a sector which mounting does not read.
    for (const wchar_t name : std::wstring(L"cdefghijk"))
        ASSERT_EQ(Write((std::wstring(L"EA:dir/") + name).c_str(), ""), KDS_OK);
    // Starts afresh, so the entry is no longer at hand from its creation and must be read from the
    // meter, which is then gone.
    Reconnect();
    meter->Unplug();
    EXPECT_EQ(kdsRenameEntry(L"EA:dir/k", L"z"), KDS_DEVICE_LOST);
}

TEST_F(EntryExports, ALostMeterIsClosedForgottenAndReportedOnce)
{
    meter->Unplug();
    EXPECT_EQ(Write(L"EA:dir/a", "ALPHA"), KDS_DEVICE_LOST);
    EXPECT_EQ(TakeLog(), "close \nok \n");
    // The next call reports the loss, even one that needs no meter. The call after it works again:
    // 3 x 5 = 15.
    EXPECT_EQ(kdsMultiply3(5), KDS_DEVICE_LOST);
    EXPECT_EQ(kdsMultiply3(5), 15);
    meter->Replug();
    // Plugging the meter in again is not enough, as the letter is no longer known.
    EXPECT_FALSE(kdsOpen(L"E"));
}

// The last round pulls the cable right after the change has answered, with nothing closed.
TEST_F(EntryExports, ACablePulledAtAnyMomentIsReportedAndLosesNothingConfirmed)
{
    const std::pair<std::function<KdsStatus()>, std::string> changes[] = {
        {[] { return Write(L"EA:dir/a", "ALPHA"); }, "ALPHA bravo"},
        {[] { return kdsRemoveEntry(L"EA:dir/a"); }, "status 3 bravo"},
        {[] { return kdsRenameEntry(L"EA:dir/b", L"c"); }, "alpha status 3"},
        {[] { return kdsSwapEntries(L"EA:dir/a", L"EA:dir/b"); }, "bravo alpha"},
    };
    kdsClose();
    // Taken after closing, so that no open session still has something to write. Each round begins
    // from this image.
    const std::vector<uint8_t> before = meter->Snapshot();
    for (const auto& [change, after] : changes) {
        bool struck = true;
        // The fault moves on by one transfer a round, until one round ends without reaching it. A
        // change of 12 transfers takes 13 rounds.
        for (uint64_t transfer = 1; struck; ++transfer) {
            SCOPED_TRACE(after + " at transfer " + std::to_string(transfer));
            kdsClose();
            meter->Restore(before);
            ASSERT_NO_FATAL_FAILURE(Reconnect());
            meter->InjectFault(Simulated::Fault::Unplug, transfer);
            const KdsStatus status = change();
            // Read before anything else talks to the meter, since the transfers of the
            // reconnection could set off a fault that is still pending.
            struck = !meter->IsFaultPending();
            meter->Unplug();

            ASSERT_NO_FATAL_FAILURE(Reconnect());
            // The transfer that the cable interrupts is one that did not complete; only the next finds the meter gone.
            ASSERT_TRUE(status == KDS_OK || (struck && (status == KDS_BUSY || status == KDS_DEVICE_LOST))) << status;
            // After OK only the new contents will do. After a failure either state may be found,
            // because the change can be complete on the meter before the cable cuts off the
            // answer.
            ASSERT_THAT(Contents(), AnyOf(after, status == KDS_OK ? after : "alpha bravo"));
        }
    }
}

} // namespace
