// Decoding a 2000 x 1500 256-colour GIF, plain and interlaced, from memory:
// TGIF beside giflib doing the same work (first image into an 8-bit
// buffer, rows in interlace order) on the same bytes in the same run.
#include "core/TStream.h"
#include "formats/qrnGIFimage.h"
#include "GifFixtures.h"
#include "graphics/TBitmap.h"

#include <benchmark/benchmark.h>
#include <gif_lib.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

constexpr int kWidth = 2000;
constexpr int kHeight = 1500;

// The pixels are declared first because both encodings are built from them. All three are made on
// the first call and then shared, so TGIF and giflib get the very same bytes and no encoding falls
// into a timed loop.
const std::vector<uint8_t>& TestGif(bool interlaced)
{
    static const std::vector<uint8_t> pixels = giffixtures::PhotoLikePixels(kWidth, kHeight);
    static const std::vector<uint8_t> plain = giffixtures::SimpleGif(kWidth, kHeight, pixels, 8, false);
    static const std::vector<uint8_t> laced = giffixtures::SimpleGif(kWidth, kHeight, pixels, 8, true);
    return interlaced ? laced : plain;
}

void BM_TGIF(benchmark::State& state)
{
    const std::vector<uint8_t>& file = TestGif(state.range(0) != 0);
    for (auto _ : state) {
        TMemoryStream stream(file.data(), static_cast<int64_t>(file.size()));
        TGIF gif;
        gif.LoadFromStream(stream);
        benchmark::DoNotOptimize(gif.Bitmap()->ScanLine(kHeight - 1));
    }
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
    state.counters["file_bytes"] = static_cast<double>(file.size());
}

// A read cursor over bytes it does not own: the vector must outlive the giflib handle that reads
// through it.
struct MemoryReader {
    const std::vector<uint8_t>* bytes;
    size_t position = 0;
};

// giflib's input callback. It hands over what is left when less than count remains: with 10 bytes
// left and 256 asked for it copies 10 and returns 10, then 0 from there on. The position therefore
// never passes the size, and the unsigned subtraction cannot wrap.
int ReadFromMemory(GifFileType* gif, GifByteType* buffer, int count)
{
    auto* reader = static_cast<MemoryReader*>(gif->UserData);
    const size_t n = std::min(static_cast<size_t>(count), reader->bytes->size() - reader->position);
    std::memcpy(buffer, reader->bytes->data() + reader->position, n);
    reader->position += n;
    return static_cast<int>(n);
}

// The first image, decoded row by row into one 8-bit buffer.
void GiflibDecodeFirstImage(const std::vector<uint8_t>& file, std::vector<uint8_t>& out)
{
    MemoryReader reader{&file};
    int error = 0;
    GifFileType* gif = DGifOpen(&reader, ReadFromMemory, &error);
    if (!gif)
        throw std::runtime_error("giflib cannot open the test file");
    GifRecordType record;
    bool done = false;
    // Ends at the first image, at the terminator or at a record that cannot be read; the last two
    // leave done false, which becomes an exception below.
    while (!done && DGifGetRecordType(gif, &record) == GIF_OK) {
        if (record == EXTENSION_RECORD_TYPE) {
            int code;
            GifByteType* data;
            DGifGetExtension(gif, &code, &data);
            // An extension's sub-blocks have to be read to the end, where data becomes null,
            // before the next record can be asked for.
            while (data)
                DGifGetExtensionNext(gif, &data);
        } else if (record == IMAGE_DESC_RECORD_TYPE) {
            if (DGifGetImageDesc(gif) != GIF_OK)
                break;
            const int w = gif->Image.Width;
            const int h = gif->Image.Height;
            out.resize(static_cast<size_t>(w) * h);
            // First row and step of each interlace pass. For 1500 rows the passes bring 188, 187,
            // 375 and 750 rows, 1500 in all, so each row is filled once, straight into its final
            // place.
            static const int passes[4][2] = {{0, 8}, {4, 8}, {2, 4}, {1, 2}};
            if (gif->Image.Interlace) {
                for (const auto& pass : passes)
                    for (int y = pass[0]; y < h; y += pass[1])
                        DGifGetLine(gif, out.data() + static_cast<size_t>(y) * w, w);
            } else {
                for (int y = 0; y < h; ++y)
                    DGifGetLine(gif, out.data() + static_cast<size_t>(y) * w, w);
            }
            done = true;
        } else if (record == TERMINATE_RECORD_TYPE) {
            break;
        }
    }
    // Closed before the check below, so that the handle is released when that check throws too.
    DGifCloseFile(gif, &error);
    if (!done)
        throw std::runtime_error("giflib found no image");
}

void BM_Giflib(benchmark::State& state)
{
    const std::vector<uint8_t>& file = TestGif(state.range(0) != 0);
    for (auto _ : state) {
        // A new vector each time, so the buffer's allocation counts here as the new TGIF's does in
        // the other benchmark.
        std::vector<uint8_t> pixels;
        GiflibDecodeFirstImage(file, pixels);
        benchmark::DoNotOptimize(pixels.data());
    }
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}

// Both decoders must agree before their times mean anything.
void CheckSamePixels()
{
    for (bool interlaced : {false, true}) {
        const std::vector<uint8_t>& file = TestGif(interlaced);
        TMemoryStream stream(file.data(), static_cast<int64_t>(file.size()));
        TGIF gif;
        gif.LoadFromStream(stream);
        std::vector<uint8_t> reference;
        GiflibDecodeFirstImage(file, reference);
        // Compared by row through ScanLine, kWidth bytes each, so the check does not depend on how
        // the bitmap's rows follow one another in memory.
        for (int y = 0; y < kHeight; ++y)
            if (std::memcmp(gif.Bitmap()->ScanLine(y), reference.data() + static_cast<size_t>(y) * kWidth, kWidth) != 0)
                throw std::runtime_error("TGIF and giflib disagree on the benchmark image");
    }
}

} // namespace

BENCHMARK(BM_TGIF)->ArgName("interlaced")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Giflib)->ArgName("interlaced")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Written out rather than left to BENCHMARK_MAIN so that the check runs first: a mismatch throws,
// nothing catches it, and the program ends before any time is printed.
int main(int argc, char** argv)
{
    CheckSamePixels();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
