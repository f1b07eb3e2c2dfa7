/*
 * Checks how path texts are normalised, split and refused, with no volume mounted, so the results
 * depend on the text alone. Most tests are tables that send one text through one call. Directory
 * and file objects share the parsing but differ in what they accept as a final name.
 */
#include "filesystem/core/CKDirectory.h"
#include "filesystem/core/CKFile.h"

#include <gtest/gtest.h>

namespace KOS {
namespace {

using TextPair = std::pair<const char*, const char*>;

// "directory|name", or the status of a refusal.
template <class Object>
std::string Split(const char* text)
{
    // A fresh object for each text, so that nothing from an earlier path can show up in the
    // result.
    Object object;
    if (const Status status = object.SetPath(text); status != Status::Ok)
        return std::to_string(static_cast<int>(status));
    return object.GetDirectory().value() + '|' + object.GetName().value();
}

TEST(PathText, NormalisingResolvesAllButTheFinalName)
{
    // A final `..` stays, since it may be the name asked for; with a slash after it, it would be
    // resolved. Steps above the prefix are dropped, as in `EA:a/../../b`, but kept at the start of
    // a relative path. `...` and `..a` are ordinary names.
    const TextPair cases[] = {
        {"EA:/dir//file", "EA:dir/file"},
        {"//EA:dir/", "EA:dir"},
        {"EA:/", "EA:"},
        {"EA:a/././b", "EA:a/b"},
        {"EA:a/x/y/../../b", "EA:a/b"},
        {"EA:a/../../b", "EA:b"},
        {"EA:a/..", "EA:a/.."},
        {"EA:.../..a/b", "EA:.../..a/b"},
        {"../../x", "../../x"},
        {"a/../bc", "bc"},
        {"a/../../bc", "../bc"},
        {"./", ""},
    };
    for (const auto& [text, normal] : cases)
        EXPECT_EQ(CKDiskObject::NormalizePath(text), normal) << text;
}

TEST(PathText, EachKindOfObjectSplitsOrRefusesAPath)
{
    // A name may have 16 characters, and the 17th is refused. A directory may be the root or end
    // in a slash or dot, whereas a file needs a real final name.
    const struct {
        const char* text;
        const char* asDirectory;
        const char* asFile;
    } cases[] = {
        {"EA:/x", "EA:|x", "EA:|x"},
        {"EA:dir/sub/x.", "EA:dir/sub|x.", "EA:dir/sub|x."},
        {"EA:0123456789abcdef", "EA:|0123456789abcdef", "EA:|0123456789abcdef"},
        {"EA:0123456789abcdefg", "2", "2"},
        {"EA:a:b", "2", "2"},
        {"EA:", "EA:|", "2"},
        {"EA:.", "EA:|", "2"},
        {"EA:dir/", "EA:|dir", "2"},
        {"EA:dir/.", "EA:|dir", "2"},
        {"EA:dir/..", "EA:dir|..", "2"},
        {"relative", "3", "3"},
        {"", "2", "2"},
        {nullptr, "2", "2"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(testing::PrintToString(each.text));
        EXPECT_EQ(Split<CKDirectory>(each.text), each.asDirectory);
        EXPECT_EQ(Split<CKFile>(each.text), each.asFile);
    }
    // 65536 is 2^16: a length kept in 16 bits would become 0 and let this name pass.
    EXPECT_EQ(Split<CKFile>(("EA:" + std::string(65536, 'd') + "/x").c_str()), "2");
}

TEST(PathText, ARefusedPathDoesNotLeaveTheObjectOnTheOldEntry)
{
    CKFile file("EA:dir/old");
    // An empty text is refused before anything changes, so the old path stays. A malformed one
    // clears the path, and later calls then fail instead of acting on `EA:dir/old`.
    EXPECT_EQ(file.SetPath(""), Status::BadArgument);
    EXPECT_EQ(file.GetFullPath(), "EA:dir/old");

    EXPECT_EQ(file.SetPath("EA:a:b"), Status::BadArgument);
    EXPECT_EQ(file.GetFullPath(), std::nullopt);
    EXPECT_EQ(file.GetLastError(), Status::NotSupported);
    EXPECT_EQ(file.Open(CKFile::kRead), Status::NotSupported);
    EXPECT_EQ(file.Remove(), Status::NotFound);
    EXPECT_EQ(file.Create(), Status::NotFound);
    EXPECT_EQ(file.Rename("new"), Status::BadArgument);
}

TEST(PathText, OnlyThePrefixAloneIsARootPath)
{
    // `EA:dir/../` counts as the root because its last slash makes `..` an inner name, which is
    // resolved.
    for (const char* text : {"EA:", "EA:/", "EA:.", "EA:dir/../"})
        EXPECT_TRUE(CKDirectory(text).IsRootPath()) << text;
    for (const char* text : {"EA:dir", "EA:dir/", "EA:dir./x"})
        EXPECT_FALSE(CKDirectory(text).IsRootPath()) << text;

    CKDirectory withoutPath;
    EXPECT_FALSE(withoutPath.IsRootPath());
    EXPECT_EQ(withoutPath.GetLastError(), Status::NotFound);
}

TEST(PathText, SlashAndColonBothSeparate)
{
    // The result is the index after the separator, not of it: the colon stands at 2, so the answer
    // is 3. Without a further separator it is -1.
    EXPECT_EQ(CKDiskObject::FindNextSeparator("EA:a/b", 0), 3);
    EXPECT_EQ(CKDiskObject::FindNextSeparator("EA:a/b", 5), -1);
    EXPECT_EQ(CKDiskObject::FindLastSeparator("EA:a/b"), 5);
    EXPECT_EQ(CKDiskObject::CountComponents("EA:a/b", 0), 3);
    EXPECT_EQ(FirstComponentLength("EA:a/b"), 4);

    PathBuilder path("EA:");
    // A null component is skipped, and no slash is added after the colon.
    for (const char* component : {"dir", static_cast<const char*>(nullptr), "name"})
        path.Append(component);
    EXPECT_EQ(path.Get(), "EA:dir/name");
}

} // namespace
} // namespace KOS
