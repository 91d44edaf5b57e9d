// The order the viewer browses a folder in, on names alone.
#include "system/NaturalOrder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <string>
#include <vector>

namespace {

// Sets LC_COLLATE for the test's length.
class CollateLocale {
public:
    explicit CollateLocale(const char* name)
    {
        const char* old = std::setlocale(LC_COLLATE, nullptr);
        FOld = old ? old : "C";
        FSet = std::setlocale(LC_COLLATE, name) != nullptr;
    }
    ~CollateLocale() { std::setlocale(LC_COLLATE, FOld.c_str()); }
    bool Set() const { return FSet; }

private:
    std::string FOld;
    bool FSet = false;
};

struct OrderCase {
    const char* Before;
    const char* After;
};

// Each row: the first name comes before the second, whichever is given first.
const OrderCase kCases[] = {
    // Numbers as numbers, of any length.
    {"img2.png", "img10.png"},
    {"img9.png", "img10.png"},
    {"1.jpg", "02.jpg"},
    {"photo 99.jpg", "photo 100.jpg"},
    {"x99999999999999999999998.gif", "x99999999999999999999999.gif"},
    {"a1b2.png", "a1b10.png"},
    // Leading zeros: the same number, told apart by bytes.
    {"img007.png", "img07.png"},
    // A number before text.
    {"1.png", "a.png"},
    // The name before the extension.
    {"a.png", "a_x.png"},
    {"a.png", "a-b.png"},
    {"img.png", "img1.png"},
    {"a.bmp", "a.png"},
    {"a.tif", "a.tiff"},
    // Case does not lead; names that differ only in case keep an order.
    {"apple.png", "Banana.png"},
    {"Apple.png", "banana.png"},
    {"A.png", "a.png"},
    // A name without an extension.
    {"README", "README.txt"},
};

void ExpectOrder(const OrderCase& c)
{
    EXPECT_LT(NaturalCompare(c.Before, c.After), 0) << c.Before << " < " << c.After;
    EXPECT_GT(NaturalCompare(c.After, c.Before), 0) << c.After << " > " << c.Before;
}

} // namespace

TEST(NaturalOrder, CaseTable)
{
    CollateLocale c("C.UTF-8");
    for (const OrderCase& row : kCases)
        ExpectOrder(row);
}

TEST(NaturalOrder, CaseTableInEnglishLocale)
{
    CollateLocale en("en_US.UTF-8");
    if (!en.Set())
        GTEST_SKIP() << "en_US.UTF-8 is not installed (scripts/install-deps.sh makes it)";
    for (const OrderCase& row : kCases)
        ExpectOrder(row);
    // The locale's collation, not code points: an accented letter sorts
    // beside its base letter, not after z.
    ExpectOrder({"\xC3\xA9t\xC3\xA9.png", "f.png"});
    ExpectOrder({"\xC3\x85ngstr\xC3\xB6m.png", "zebra.png"});
}

TEST(NaturalOrder, EqualOnlyForTheSameBytesAndSortsConsistently)
{
    CollateLocale c("C.UTF-8");
    EXPECT_EQ(NaturalCompare("img10.png", "img10.png"), 0);
    EXPECT_NE(NaturalCompare("IMG10.png", "img10.png"), 0);
    // Names that are not valid UTF-8 still take a place, the same each time.
    std::vector<std::string> names = {"b\xFF.png", "a10.png", "a\xC3.png", "a2.png", "B.png", "b.png", "\xFE.png"};
    std::sort(names.begin(), names.end(), NaturalLess);
    for (size_t i = 0; i + 1 < names.size(); ++i) {
        EXPECT_LT(NaturalCompare(names[i], names[i + 1]), 0) << i;
        for (size_t j = i + 1; j < names.size(); ++j)
            EXPECT_FALSE(NaturalLess(names[j], names[i])) << j << " before " << i;
    }
    EXPECT_LT(std::find(names.begin(), names.end(), "a2.png"), std::find(names.begin(), names.end(), "a10.png"));
}
