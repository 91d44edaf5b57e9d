// Byte streams the readers take: a plain Read that returns what arrived and
// an exact ReadBuffer that raises EReadError when the stream ends first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream {
public:
    virtual ~TStream() = default;
    TStream() = default;
    TStream(const TStream&) = delete;
    TStream& operator=(const TStream&) = delete;

    // Reads up to count bytes; returns how many arrived (0 at the end).
    virtual int64_t Read(void* buffer, int64_t count) = 0;
    virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;

    // Reads exactly count bytes or raises EReadError ("Stream read error").
    void ReadBuffer(void* buffer, int64_t count);

    int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
    void SetPosition(int64_t position) { Seek(position, TSeekOrigin::soBeginning); }
    int64_t Size();
};

// A read-only file. Other processes may read it; we never write.
class TFileStream final : public TStream {
public:
    // Raises EFOpenError naming the file when it cannot be opened.
    explicit TFileStream(const std::string& fileName);
    ~TFileStream() override;

    int64_t Read(void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    const std::string& FileName() const { return FFileName; }
    // The open file's descriptor, for those that keep the file to read later.
    int Handle() const { return FHandle; }

private:
    std::string FFileName;
    int FHandle = -1;
};

// A stream over bytes held in memory.
class TMemoryStream final : public TStream {
public:
    TMemoryStream() = default;
    explicit TMemoryStream(std::vector<uint8_t> bytes) : FData(std::move(bytes)) {}
    TMemoryStream(const void* data, int64_t size);

    int64_t Read(void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;

    // Replaces the content with the rest of source, from its position on.
    void LoadFromStream(TStream& source);
    void LoadFromFile(const std::string& fileName);

    const uint8_t* Memory() const { return FData.data(); }
    const std::vector<uint8_t>& Bytes() const { return FData; }
    std::vector<uint8_t> Release() { FPosition = 0; return std::move(FData); }

private:
    std::vector<uint8_t> FData;
    int64_t FPosition = 0;
};
