#include "Exception.h"
#include "TStream.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

TEST(Stream, ExactReadsRaiseAtTheEndPlainReadsReturnWhatArrived)
{
    testsupport::TempDir dir;
    const auto path = dir.Write("five.bin", {1, 2, 3, 4, 5});
    TFileStream file(path.string());
    TMemoryStream memory(std::vector<uint8_t>{1, 2, 3, 4, 5});
    for (TStream* stream : {static_cast<TStream*>(&file), static_cast<TStream*>(&memory)}) {
        uint8_t buf[8] = {};
        EXPECT_EQ(stream->Size(), 5);
        stream->ReadBuffer(buf, 3);
        EXPECT_EQ(buf[2], 3);
        EXPECT_EQ(stream->Read(buf, 8), 2);
        EXPECT_EQ(stream->Read(buf, 8), 0);
        stream->SetPosition(4);
        try {
            stream->ReadBuffer(buf, 2);
            ADD_FAILURE() << "read past the end";
        } catch (const EReadError& e) {
            EXPECT_EQ(e.Message(), "Stream read error");
        }
    }
}

TEST(Stream, OpeningAMissingFileNamesIt)
{
    try {
        TFileStream stream("/nonexistent/dir/photo.jpg");
        ADD_FAILURE();
    } catch (const EFOpenError& e) {
        EXPECT_NE(e.Message().find("/nonexistent/dir/photo.jpg"), std::string::npos);
    }
}
