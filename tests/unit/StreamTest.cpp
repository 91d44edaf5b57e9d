/*
 * Checks how streams read to their end and which paths a file stream agrees to open. One sequence
 * of reads runs over a file and a memory stream with the same five bytes, so both must agree on
 * counts, positions and errors. The opening tests then expect EFOpenError for a missing path, for
 * devices and a pipe, and for a socket, with the path or the kind of file in most messages.
 */
#include "core/Exception.h"
#include "core/TStream.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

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
        // Three of five bytes are gone, so a request for eight returns two, and the next returns 0
        // instead of raising.
        EXPECT_EQ(stream->Read(buf, 8), 2);
        EXPECT_EQ(stream->Read(buf, 8), 0);
        // One byte is left from here, so the exact read of two must raise.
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

// Anything but a regular file is refused at once, before a read could wait
// for a writer that never comes.
TEST(Stream, OnlyRegularFilesAreOpened)
{
    testsupport::TempDir dir;
    const std::string fifo = (dir.Path() / "pipe.gif").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string socketPath = (dir.Path() / "socket.jpg").string();
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must be strictly shorter than the fixed array, because strcpy also writes the
    // ending zero.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socketPath.c_str());
    // Binding is what creates the socket file at the path.
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

    const struct {
        std::string path;
        const char* kind;
    } cases[] = {
        {fifo, "a named pipe"},
        {"/dev/null", "a character device"},
        {"/dev/zero", "a character device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            TFileStream stream(c.path);
            ADD_FAILURE() << "opened";
        } catch (const EFOpenError& e) {
            EXPECT_EQ(e.Message(), "Cannot open file \"" + c.path + "\". It is not a regular file (" + c.kind + ").");
        }
    }
    // A socket cannot be opened at all; the system says why.
    EXPECT_THROW(TFileStream stream(socketPath), EFOpenError);
    ::close(sock);
}
