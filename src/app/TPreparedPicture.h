// The picture of the file named on the command line, read ahead of the
// start-up timer's tick on a thread of its own.
//
// The window waits 50 ms after it is created before it opens the command-line
// file. This class starts reading the file as the window is being built, with
// the reader its extension selects (JPEG, GIF, Targa and bitmap files: readers
// that only compute), keeping the progress notifications the reader raises.
// Once the window has measured how large it may grow it gives the fit, and
// then, for a picture decoded when first shown (JPEG, PNG, WebP), the decode
// the window's fitting will ask for starts (at the scale and size the work
// area determines), and a bitmap larger than the window is shrunk for it.
// All of it is pure computation on memory of its own: nothing on the screen,
// no notification to anyone.
//
// When the tick comes the window loads the file as always, and the picture
// takes the prepared graphic instead of reading the file again only if it is
// still the same file: same device and inode, size, modification and change
// times, and the same first and last bytes. The notifications the reader
// raised are then raised again, in order, as if it had read the file just
// now. Otherwise the preparation is dropped and the load is done afresh. A
// bitmap's shrunk drawing may still be in the making then: the first drawing
// waits for it rather than shrinking again.
//
// Hostile files: the file is opened without blocking and only a regular file
// is read (a FIFO or a device is never read here); the readers' own limits
// bound the memory, as in any load.
#pragma once

#include "graphics/TPicture.h"

#include <QImage>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

class TImage;

class TPreparedPicture {
public:
    // What the window's fitting will make of a JPEG.
    struct TFit {
        int MaxClientWidth = 0;
        int MaxClientHeight = 0;
        bool ActualSize = false;
        // The image control decodes a stretched JPEG straight to its size.
        bool ShrinkWhileDecoding = false;
        // The window's colour (0x00RRGGBB), under a picture's transparent pixels.
        uint32_t Background = 0xFFFFFF;
    };

    TPreparedPicture() = default;
    // Stops the preparation and waits for its thread (not for the decode
    // of a graphic a picture took, whose end then tells no one).
    ~TPreparedPicture();
    TPreparedPicture(const TPreparedPicture&) = delete;
    TPreparedPicture& operator=(const TPreparedPicture&) = delete;

    // On by default; off, Start does nothing (the tests compare both ways).
    static void SetEnabled(bool value);
    static bool Enabled();

    // Starts reading fileName, as the window will ask for it, on a thread of
    // its own, and returns at once. What is made of the graphic read waits
    // for the fit.
    void Start(const std::string& fileName);
    // The window's fitting, once known: a JPEG's decode and a bitmap's
    // drawing are prepared for it. Given once; later calls change nothing.
    void SetFit(const TFit& fit);
    // Both at once; ended, when given, is called once Done() (on the
    // preparation's thread or on the decode's), unless this is destroyed
    // before.
    void Start(const std::string& fileName, const TFit& fit, std::function<void()> ended = {});

    // When the preparation was made for fileName (as passed) and the file is
    // still the same: image's picture takes the prepared graphic as its
    // LoadFromFile would have taken it (and image a stretched drawing of a
    // bitmap, made ahead too), and true. Otherwise false, and the preparation is
    // dropped. Waits for the reading if it is still under way (a JPEG's
    // decode goes on; the graphic waits for it when asked for its pixels).
    // Answers once: later calls return false.
    bool LoadInto(TImage& image, const std::string& fileName);

    // Drops the preparation (a thread still reading stops as soon as it can
    // and frees what it read).
    void Cancel() { Drop(); }

    // Waits until the file has been read and everything made of it (the
    // decode begun for the fit included), or found not worth reading.
    // Returns at once without a preparation; without a fit, waits for the
    // reading only.
    void WaitForReading();

    // The picture's size as the file's header gives it, and what fits it:
    // known a few milliseconds after Start, long before a large picture is
    // read, so the window can be shown at the size the picture will give it.
    struct THeader {
        const TGraphicClass* Class = nullptr;
        int Width = 0;
        int Height = 0;
        // Of a picture decoded later at a reduced scale, the largest divisor
        // its decoder offers; 0 for a picture read whole.
        int LargestDivisor = 0;
    };
    // Without waiting: the header once it was read, while the preparation
    // is held. Nothing before, nor once the reader refused the file.
    std::optional<THeader> Header() const;

    // Whether a preparation is held (started and not yet taken or dropped).
    bool Pending() const { return FState != nullptr; }
    // Whether LoadInto gave the picture the prepared graphic.
    bool Adopted() const { return FAdopted; }
    // Whether the graphic LoadInto gave the picture had the window's decode
    // begun for the fit (the picture takes it only when the window asks for
    // that very decode).
    bool DecodedAhead() const { return FDecodedAhead; }
    // Whether its thread has nothing more to do (or never ran): destroying
    // it then does not wait.
    bool Ended() const;
    // Whether the decode begun for the fit has ended too (on a thread of the
    // graphic's own, wherever the graphic is now): all the work of this
    // preparation is over.
    bool Done() const;

private:
    struct TState;
    void Begin(const std::string& fileName, std::function<void()> ended);
    static void Run(const std::shared_ptr<TState>& state);
    // Whether the file under fileName is the one opened for the reading.
    bool StillTheSame(const std::string& fileName);
    void Drop();

    std::shared_ptr<TState> FState;
    // The thread's state, kept after a drop to tell when it has ended.
    std::shared_ptr<TState> FRun;
    std::thread FThread;
    bool FAdopted = false;
    bool FDecodedAhead = false;
};
