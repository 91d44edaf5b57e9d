// The enhanced metafile (EMF) records of the metafile unit
// (MetafileRecords.h): the facts of the header record, the walk over the
// records with the checks of each (texts made safe for the XML the
// converter writes, EMF+ objects that would break libuemf taken out of their
// comments), the frame in device pixels, and the end-of-file record of an
// EMF built for the converter. Qt-free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct TParsedMetafile;

// Facts of an enhanced metafile's header record.
struct TEmfFacts {
    // rclBounds: the drawing's extent in device pixels, inclusive.
    int32_t BoundsLeft = 0;
    int32_t BoundsTop = 0;
    int32_t BoundsRight = 0;
    int32_t BoundsBottom = 0;
    // rclFrame: the picture in 0.01 mm.
    int32_t FrameLeft = 0;
    int32_t FrameTop = 0;
    int32_t FrameRight = 0;
    int32_t FrameBottom = 0;
    // The reference device: pixels and millimetres.
    int32_t DevicePixelsX = 0;
    int32_t DevicePixelsY = 0;
    int32_t DeviceMillimetersX = 0;
    int32_t DeviceMillimetersY = 0;
};

// Bytes of the end-of-file record an EMF built for the converter ends with.
inline constexpr uint32_t kEmfEofSize = 20;

// True when the bytes begin with an EMF header record (type 1 and the
// " EMF" signature).
bool IsEmfHeader(const std::vector<uint8_t>& bytes);

// Reads the header record of parsed.Bytes (putting right, in the bytes,
// what the converter cannot use) and walks the records into parsed
// (Records, LeftOut, Emf, HeaderSize, Width, Height). Raises
// EInvalidGraphic when the header record does not fit the file or the
// frame is empty.
void ParseEmf(TParsedMetafile& parsed);

// Ends an EMF that BuildMetafile has copied the header and written records
// into out: appends the end-of-file record and sets the header's byte and
// record counts. The fuzz build lowers the header's count of handles
// first (LowerEmfHandleCount).
void EndEmf(std::vector<uint8_t>& out, uint64_t written);

// Lowers the count of handles in the header of an EMF whose records
// ParseEmf has checked to the largest object index they use (0 when none).
// libemf2svg allocates and clears a table of that count + 1 slots for every
// conversion, however few objects the file makes: a header of a few bytes
// can ask for 65536 slots of 120 bytes, most of a fuzzing run's memory
// traffic. Every index the records use is at most the header's count
// (ParseEmf leaves out the others), so each still finds its slot, and one
// past the count is still refused.
void LowerEmfHandleCount(std::vector<uint8_t>& emf);

// An EMF's frame rectangle in the reference device's pixels, normalised
// (left <= right, top <= bottom); 96 dots per inch when the header's device
// sizes are unusable.
struct TDeviceRect {
    double Left = 0;
    double Top = 0;
    double Right = 0;
    double Bottom = 0;
};
TDeviceRect EmfFrameInDevicePixels(const TEmfFacts& facts);
