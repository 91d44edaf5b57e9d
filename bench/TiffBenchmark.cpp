// Loading a 4000 x 3000 RGB TIFF (uncompressed, LZW, Deflate) from memory
// through our graphic, beside libtiff's own decodes of the same bytes: its
// whole-picture RGBA read into a new raster, and the bare strip decode with
// no colour conversion at all.
#include "codecs/tiff/TTIFFImage.h"

#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t kWidth = 4000;
constexpr uint32_t kHeight = 3000;

// A photograph-like picture: smooth colour with grain, written by libtiff in
// strips of its default size.
std::vector<uint8_t> MakeFile(uint16_t compression)
{
    // mkstemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal. It also creates the file, whose descriptor is closed at once because
    // libtiff opens the file again by name.
    char path[] = "/tmp/bench-tiff-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0)
        std::abort();
    ::close(fd);
    TIFF* tif = TIFFOpen(path, "w");
    if (!tif)
        std::abort();
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kWidth);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kHeight);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
    // The default strip height depends on the bytes in a row (4000 * 3 = 12000), so the width and
    // sample tags must already be set.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
    std::vector<uint8_t> row(kWidth * 3);
    uint32_t seed = 12345;
    for (uint32_t y = 0; y < kHeight; ++y) {
        for (uint32_t x = 0; x < kWidth; ++x) {
            seed = seed * 1664525u + 1013904223u;
            // The top 4 bits give a grain of 0 to 15. Green takes it whole and blue takes none:
            // blue is a pure ramp from 115 to 254.
            const uint32_t grain = seed >> 28;
            row[3 * x] = static_cast<uint8_t>(128 + (x * 127 / kWidth) + grain / 2);
            row[3 * x + 1] = static_cast<uint8_t>((y * 64 / kHeight) + grain);
            row[3 * x + 2] = static_cast<uint8_t>(115 + ((x + y) * 140 / (kWidth + kHeight)));
        }
        TIFFWriteScanline(tif, row.data(), y, 0);
    }
    // Closing writes out the remaining strips and the directory. Read back before this, the file
    // would be incomplete.
    TIFFClose(tif);
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(path);
    return bytes;
}

// Encodes a picture the first time its compression is asked for, and keeps it for the rest of the
// run. References to map elements survive later insertions, so a caller may hold one while other
// compressions are added.
const std::vector<uint8_t>& File(int compression)
{
    static std::map<int, std::vector<uint8_t>> files;
    auto it = files.find(compression);
    if (it == files.end())
        it = files.emplace(compression, MakeFile(static_cast<uint16_t>(compression))).first;
    return it->second;
}

// libtiff over bytes in memory, mapped as our graphic maps a memory stream.
struct TMemory {
    // Borrowed from the cache in File, not owned.
    const std::vector<uint8_t>* Bytes;
    uint64_t Position = 0;
};

// Reads short at the end instead of failing: at position 90 of 100 bytes, a request for 20 copies
// 10 and returns 10. A position at or past the end gives 0.
tmsize_t Read(thandle_t h, void* buffer, tmsize_t count)
{
    auto* m = static_cast<TMemory*>(h);
    const uint64_t left = m->Position < m->Bytes->size() ? m->Bytes->size() - m->Position : 0;
    const auto n = static_cast<size_t>(std::min<uint64_t>(left, static_cast<uint64_t>(count)));
    std::memcpy(buffer, m->Bytes->data() + m->Position, n);
    m->Position += n;
    return static_cast<tmsize_t>(n);
}
// The files are opened for reading only, so a write reports failure.
tmsize_t Write(thandle_t, void*, tmsize_t) { return -1; }
// Offsets are unsigned, so a negative one arrives wrapped and the addition wraps it back to the
// right place. Seeking past the end is accepted, and Read then finds nothing left.
toff_t Seek(thandle_t h, toff_t offset, int whence)
{
    auto* m = static_cast<TMemory*>(h);
    m->Position = whence == SEEK_SET ? offset : whence == SEEK_CUR ? m->Position + offset : m->Bytes->size() + offset;
    return m->Position;
}
int Close(thandle_t) { return 0; }
toff_t Size(thandle_t h) { return static_cast<TMemory*>(h)->Bytes->size(); }
// Returning 1 tells libtiff that the file is mapped, so it can take its data straight from the
// vector without going through Read. The const_cast only satisfies the signature, as the file is
// opened for reading.
int Map(thandle_t h, void** base, toff_t* size)
{
    auto* m = static_cast<TMemory*>(h);
    *base = const_cast<uint8_t*>(m->Bytes->data());
    *size = m->Bytes->size();
    return 1;
}
void Unmap(thandle_t, void*, toff_t) {}

// The handle is the address of the caller's TMemory, which must therefore outlive the returned
// TIFF.
TIFF* OpenInMemory(TMemory& memory)
{
    return TIFFClientOpen("bench", "r", &memory, Read, Write, Seek, Close, Size, Map, Unmap);
}

// Runs after the timed loop. Items are pixels, so the rates of the three compressions compare
// directly although their file sizes differ.
void SetCounters(benchmark::State& state)
{
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kWidth * kHeight);
    state.SetLabel(std::to_string(File(static_cast<int>(state.range(0))).size() / 1024) + " KiB");
}

void BM_OurGraphic(benchmark::State& state)
{
    TMemoryStream stream(File(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        TTIFFImage image;
        stream.SetPosition(0);
        image.LoadFromStream(stream);
        benchmark::DoNotOptimize(image.ScanLine(kHeight - 1));
    }
    SetCounters(state);
}

// The library's whole-picture decode into a raster of the same size.
void BM_LibtiffRGBA(benchmark::State& state)
{
    TMemory memory{&File(static_cast<int>(state.range(0)))};
    for (auto _ : state) {
        memory.Position = 0;
        TIFF* tif = OpenInMemory(memory);
        // Allocated inside the loop, so that each pass pays for a new 48 MB raster. Plain new[]
        // leaves it uninitialised, which spares a clearing pass that make_unique would add.
        std::unique_ptr<uint32_t[]> raster(new uint32_t[size_t{kWidth} * kHeight]);
        if (!tif || !TIFFReadRGBAImageOriented(tif, kWidth, kHeight, raster.get(), ORIENTATION_TOPLEFT, 0)) {
            state.SkipWithError("libtiff refused the file");
            break;
        }
        benchmark::DoNotOptimize(raster.get());
        TIFFClose(tif);
    }
    SetCounters(state);
}

// The floor: every strip decoded into one buffer, no pixels made.
void BM_LibtiffStripsOnly(benchmark::State& state)
{
    TMemory memory{&File(static_cast<int>(state.range(0)))};
    for (auto _ : state) {
        memory.Position = 0;
        TIFF* tif = OpenInMemory(memory);
        // TIFFStripSize is the size of a full strip, so the one buffer also holds a shorter last
        // strip.
        std::vector<uint8_t> strip(static_cast<size_t>(TIFFStripSize(tif)));
        for (uint32_t s = 0; s < TIFFNumberOfStrips(tif); ++s)
            TIFFReadEncodedStrip(tif, s, strip.data(), static_cast<tmsize_t>(strip.size()));
        benchmark::DoNotOptimize(strip.data());
        TIFFClose(tif);
    }
    SetCounters(state);
}

} // namespace

// The argument is libtiff's own compression constant, which reaches File through state.range(0).
BENCHMARK(BM_OurGraphic)->Arg(COMPRESSION_NONE)->Arg(COMPRESSION_LZW)->Arg(COMPRESSION_ADOBE_DEFLATE)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibtiffRGBA)->Arg(COMPRESSION_NONE)->Arg(COMPRESSION_LZW)->Arg(COMPRESSION_ADOBE_DEFLATE)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibtiffStripsOnly)->Arg(COMPRESSION_NONE)->Arg(COMPRESSION_LZW)->Arg(COMPRESSION_ADOBE_DEFLATE)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
