// File names and the directory search: name and folder parts, full paths,
// and which entry a name or a pattern finds.
#include "system/FileSearch.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

// In each case path followed by name gives fileName again: the delimiter stays with the path, and
// a name without one has an empty path.
struct NameCase {
    std::string fileName;
    std::string name;
    std::string path;
};

class FileNameParts : public testing::TestWithParam<NameCase> {};

TEST_P(FileNameParts, SplitAtTheLastDelimiter)
{
    const NameCase& c = GetParam();
    EXPECT_EQ(ExtractFileName(c.fileName), c.name);
    EXPECT_EQ(ExtractFilePath(c.fileName), c.path);
}

INSTANTIATE_TEST_SUITE_P(Names, FileNameParts,
                         testing::Values(NameCase{"/img/pic.gif", "pic.gif", "/img/"},
                                         NameCase{"pic.gif", "pic.gif", ""},
                                         NameCase{"/img/", "", "/img/"},
                                         NameCase{"/a b/c.d/e", "e", "/a b/c.d/"},
                                         NameCase{"", "", ""}));

TEST(ExpandFileName, ResolvesRelativeNamesAndDotPartsAsText)
{
    const std::string cwd = std::filesystem::current_path().string();
    // A current folder that is the root already ends in a slash; adding another would make the
    // expected names wrong.
    const std::string cwdSlash = cwd.back() == '/' ? cwd : cwd + "/";
    EXPECT_EQ(ExpandFileName("/img/pic.gif"), "/img/pic.gif");
    EXPECT_EQ(ExpandFileName("/img/./sub/../pic.gif"), "/img/pic.gif");
    EXPECT_EQ(ExpandFileName("pic.gif"), cwdSlash + "pic.gif");
    EXPECT_EQ(ExtractFilePath(ExpandFileName("pic.gif")), cwdSlash);
    // An empty name expands to the current folder with its trailing slash, just as if an empty
    // file name had been appended.
    EXPECT_EQ(ExpandFileName(""), cwdSlash);
}

class FindFirstEntryTest : public testing::Test {
protected:
    void SetUp() override
    {
        // b.gif is written before a.gif, so a search returning entries in creation order would
        // fail the "*.gif" case. The differing sizes show that the record belongs to the entry
        // found.
        dir.Write("b.gif", std::vector<uint8_t>(2000, 0));
        dir.Write("a.gif", std::vector<uint8_t>(7, 0));
        dir.Write("a.tga", {});
        std::filesystem::create_directory(dir.Path() / "sub");
    }
    std::string In(const std::string& name) const { return (dir.Path() / name).string(); }
    testsupport::TempDir dir;
};

TEST_F(FindFirstEntryTest, FindsFilesFoldersAndPatterns)
{
    struct Case {
        std::string name;
        bool found;
        std::string entry;
        int64_t size;
        bool directory;
    };
    const std::vector<Case> cases = {
        {"b.gif", true, "b.gif", 2000, false},
        {"a.tga", true, "a.tga", 0, false},
        {"sub", true, "sub", 0, true},
        {"missing.gif", false, "", 0, false},
        {"B.GIF", false, "", 0, false},        // names are case-sensitive here
        {"*.gif", true, "a.gif", 7, false},    // first in name order
        {"?.tga", true, "a.tga", 0, false},
        {"b*", true, "b.gif", 2000, false},
        {"*.jpg", false, "", 0, false},
        {"s*b", true, "sub", 0, true},
        {"missing/*.gif", false, "", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TSearchRec rec;
        // ASSERT rather than EXPECT, because the fields below mean something only after a hit. For
        // a miss the contents of the record are left unchecked.
        ASSERT_EQ(FindFirstEntry(In(c.name), rec), c.found);
        if (!c.found)
            continue;
        EXPECT_EQ(rec.Name, c.entry);
        EXPECT_EQ(rec.Size, c.size);
        EXPECT_EQ(rec.Directory, c.directory);
    }
}

TEST_F(FindFirstEntryTest, EmptyNameFindsNothing)
{
    TSearchRec rec;
    EXPECT_FALSE(FindFirstEntry("", rec));
}

TEST_F(FindFirstEntryTest, RelativeNamesSearchTheCurrentFolder)
{
    // The current folder belongs to the whole process. Both searches run first and their results
    // are kept, so the old folder is back in place before anything is checked.
    const std::filesystem::path saved = std::filesystem::current_path();
    std::filesystem::current_path(dir.Path());
    TSearchRec plain;
    TSearchRec pattern;
    const bool foundPlain = FindFirstEntry("b.gif", plain);
    const bool foundPattern = FindFirstEntry("*.tga", pattern);
    std::filesystem::current_path(saved);
    EXPECT_TRUE(foundPlain);
    EXPECT_EQ(plain.Size, 2000);
    EXPECT_TRUE(foundPattern);
    EXPECT_EQ(pattern.Name, "a.tga");
}

TEST(MatchesPattern, SeveralStarsAgainstALongName)
{
    // Each star may have to give back characters to the ones after it.
    testsupport::TempDir dir;
    // The name is all a's, so the pattern ending in b can't match. A matcher that retried every
    // split of the 200 characters among the stars would take impractically long to find that out.
    // The second pattern differs in its end alone and must match.
    dir.Write(std::string(200, 'a'), {});
    TSearchRec rec;
    EXPECT_FALSE(FindFirstEntry((dir.Path() / "*a*a*a*a*a*a*a*a*a*a*a*a*b").string(), rec));
    EXPECT_TRUE(FindFirstEntry((dir.Path() / "*a*a*a*a*a*a*a*a*a*a*a*a*").string(), rec));
}

} // namespace
