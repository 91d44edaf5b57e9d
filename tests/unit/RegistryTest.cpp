// The format registry: extension lookup and the picture's load-from-file.
#include "core/Exception.h"
#include "graphics/TBitmap.h"
#include "graphics/TCanvas.h"
#include "graphics/TPicture.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

namespace {

// A graphic that accepts any file unless its first byte is 'X'.
class TFakeGraphic : public TGraphic {
    // It has the normal class identity that the registry compares, so FindExt can be checked
    // against its StaticClass().
    IMGVIEW_GRAPHIC_CLASS(TFakeGraphic)
public:
    void Draw(TCanvas&, const TRect&) override {}
    bool GetEmpty() const override { return FBytes.empty(); }
    // The width is the byte count, so a test can tell which file was loaded: "abc" gives 3, "ok"
    // gives 2.
    int GetWidth() const override { return static_cast<int>(FBytes.size()); }
    int GetHeight() const override { return 1; }
    // An empty file loads and leaves the graphic empty. The bytes are stored before the first one
    // is tested, so a refusal leaves this object already holding the refused content.
    void LoadFromStream(TStream& stream) override
    {
        FBytes.resize(static_cast<size_t>(stream.Size()));
        stream.ReadBuffer(FBytes.data(), static_cast<int64_t>(FBytes.size()));
        // The emptiness test must come first, because element 0 of an empty vector must not be
        // read.
        if (!FBytes.empty() && FBytes[0] == 'X')
            throw EInvalidGraphic("fake refusal");
    }
    std::vector<uint8_t> FBytes;
};
IMGVIEW_GRAPHIC_CLASS_IMPL(TFakeGraphic, TGraphic)

class TFakeChild : public TFakeGraphic {
    IMGVIEW_GRAPHIC_CLASS(TFakeChild)
};
IMGVIEW_GRAPHIC_CLASS_IMPL(TFakeChild, TFakeGraphic)

class RegistryTest : public testing::Test {
protected:
    // The odd capitals make a lookup in lower or upper case succeed only if case is ignored.
    void SetUp() override { TPicture::RegisterFileFormat("FaKe", "Fake", TFakeGraphic::StaticClass()); }
    void TearDown() override
    {
        // The registry outlives each test, so the class is taken out again. Its descendants go
        // with it, which also clears the TFakeChild entries the tests add. One test has already
        // unregistered the class, so a second call must be harmless.
        TPicture::UnregisterGraphicClass(TFakeGraphic::StaticClass());
    }
    testsupport::TempDir dir;
};

} // namespace

TEST_F(RegistryTest, LookupIgnoresCaseAndNewestWins)
{
    EXPECT_EQ(TPicture::FindExt("fake"), &TFakeGraphic::StaticClass());
    EXPECT_EQ(TPicture::FindExt("FAKE"), &TFakeGraphic::StaticClass());
    TPicture::RegisterFileFormat("fake", "Fake child", TFakeChild::StaticClass());
    EXPECT_EQ(TPicture::FindExt("Fake"), &TFakeChild::StaticClass());
    EXPECT_EQ(TPicture::FindExt("bmp"), &TBitmap::StaticClass());
    EXPECT_EQ(TPicture::FindExt("nothing"), nullptr);
}

TEST_F(RegistryTest, UnregisterRemovesTheClassAndItsDescendants)
{
    TPicture::RegisterFileFormat("child", "Fake child", TFakeChild::StaticClass());
    TPicture::UnregisterGraphicClass(TFakeGraphic::StaticClass());
    EXPECT_EQ(TPicture::FindExt("fake"), nullptr);
    EXPECT_EQ(TPicture::FindExt("child"), nullptr);
    EXPECT_EQ(TPicture::FindExt("bmp"), &TBitmap::StaticClass());
}

TEST(ExtractFileExtension, TakesTheTextAfterTheLastDotOfTheFileName)
{
    // Only a dot in the last path component counts: "/a.b/noext" gives nothing, and so does the
    // trailing dot of "file.".
    const std::pair<const char*, const char*> cases[] = {
        {"photo.JPG", "JPG"},           {"archive.jpeg.gif", "gif"}, {"/a.b/noext", ""},
        {"notes.txt", "txt"},           {"README", ""},              {"dir.d/file.", ""},
        {"/home/u/scan.TGA", "TGA"},
    };
    for (const auto& [name, ext] : cases)
        EXPECT_EQ(ExtractFileExtension(name), ext) << name;
}

TEST_F(RegistryTest, UnknownExtensionsAreRefusedWithTheExtensionAsWritten)
{
    // None of these files is created, so EInvalidGraphic rather than EFOpenError shows that the
    // extension is looked up before the file is opened.
    const std::pair<const char*, const char*> cases[] = {
        {"notes.txt", "Unknown picture file extension (.txt)"},
        {"NOTES.TXT", "Unknown picture file extension (.TXT)"},
        {"noextension", "Unknown picture file extension (.)"},
        {"some.dir/noextension", "Unknown picture file extension (.)"},
    };
    for (const auto& [name, message] : cases) {
        TPicture picture;
        try {
            picture.LoadFromFile((dir.Path() / name).string());
            ADD_FAILURE() << name << " loaded";
        } catch (const EInvalidGraphic& e) {
            EXPECT_EQ(e.Message(), message);
        }
    }
}

TEST_F(RegistryTest, SuccessfulLoadReplacesTheGraphicWithOneChangeNotification)
{
    TPicture picture;
    int changes = 0;
    picture.OnChange = [&](TObject* sender) {
        EXPECT_EQ(sender, &picture);
        ++changes;
    };
    picture.LoadFromFile(dir.Write("first.FAKE", {'a', 'b', 'c'}).string());
    EXPECT_EQ(changes, 1);
    ASSERT_NE(picture.Graphic(), nullptr);
    EXPECT_EQ(picture.Width(), 3);

    // The graphic's own change notifications reach the picture's owner.
    picture.Graphic()->Changed(picture.Graphic());
    // The graphic sends itself as the sender, yet the handler above insists on the picture, so the
    // picture must pass the change on under its own name.
    EXPECT_EQ(changes, 2);
}

TEST_F(RegistryTest, FailedLoadKeepsThePreviousGraphic)
{
    TPicture picture;
    picture.LoadFromFile(dir.Write("good.fake", {'o', 'k'}).string());
    // The address is kept to show that the very same object survives, not an equal copy.
    TGraphic* before = picture.Graphic();
    int changes = 0;
    // The handler is set after the good load, so the count covers only the failures.
    picture.OnChange = [&](TObject*) { ++changes; };

    EXPECT_THROW(picture.LoadFromFile(dir.Write("bad.fake", {'X'}).string()), EInvalidGraphic);
    EXPECT_THROW(picture.LoadFromFile((dir.Path() / "missing.fake").string()), EFOpenError);
    // The content would be accepted here; the extension alone causes the refusal.
    EXPECT_THROW(picture.LoadFromFile(dir.Write("bad.txt", {'o'}).string()), EInvalidGraphic);
    EXPECT_EQ(picture.Graphic(), before);
    EXPECT_EQ(picture.Width(), 2);
    EXPECT_EQ(changes, 0);
}

TEST_F(RegistryTest, AFolderIsNotAFile)
{
    // The registered extension gets the path past the lookup, so the failure comes from opening
    // it.
    std::filesystem::create_directory(dir.Path() / "folder.fake");
    TPicture picture;
    EXPECT_THROW(picture.LoadFromFile((dir.Path() / "folder.fake").string()), EFOpenError);
}
