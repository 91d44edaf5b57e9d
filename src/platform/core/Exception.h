// The exception hierarchy every reader and the viewer raise. Class tests are
// done with dynamic_cast, so "an EInvalidGraphic or a class derived from it"
// reads as it sounds.
#pragma once

#include <exception>
#include <string>

class Exception : public std::exception {
public:
    explicit Exception(std::string message) : FMessage(std::move(message)) {}
    const std::string& Message() const noexcept { return FMessage; }
    const char* what() const noexcept override { return FMessage.c_str(); }
    // The class name shown by diagnostics such as imgdump ("EInvalidGraphic").
    virtual const char* ClassName() const noexcept { return "Exception"; }

private:
    std::string FMessage;
};

#define IMGVIEW_EXCEPTION_CLASS(Name, Base)                                    \
    class Name : public Base {                                                 \
    public:                                                                    \
        using Base::Base;                                                      \
        const char* ClassName() const noexcept override { return #Name; }      \
    }

// A file whose content or extension no graphic class can read.
IMGVIEW_EXCEPTION_CLASS(EInvalidGraphic, Exception);
// An operation the graphic class does not support (saving, resizing).
IMGVIEW_EXCEPTION_CLASS(EInvalidGraphicOperation, Exception);
// A stream that ended before an exact read was satisfied.
IMGVIEW_EXCEPTION_CLASS(EStreamError, Exception);
IMGVIEW_EXCEPTION_CLASS(EReadError, EStreamError);
// A file that could not be opened; the message names it.
IMGVIEW_EXCEPTION_CLASS(EFOpenError, EStreamError);
// A request for more memory or a larger bitmap than the machine can hold.
IMGVIEW_EXCEPTION_CLASS(EOutOfResources, Exception);
// Cancels an operation under way without it being an error: a progress
// handler raises it to stop a JPEG decode, which then ends quietly.
IMGVIEW_EXCEPTION_CLASS(EAbort, Exception);

inline constexpr const char* SReadError = "Stream read error";
