/*
 * Keeps the adjustable time limit and words its error.
 */
#include "codecs/metafile/MetafileConversion.h"

#include <string>

std::chrono::milliseconds gWmfTimeout = kWmfTimeout;

std::string ConverterTookTooLong()
{
    // Rounds up: 1500 ms reads as 2 seconds.
    return "Metafile cannot be drawn: the converter took more than " +
           std::to_string((gWmfTimeout.count() + 999) / 1000) + " seconds over it";
}
