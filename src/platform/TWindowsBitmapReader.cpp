/*
 * Refuses every bitmap by throwing EInvalidGraphic, leaving stream and target untouched.
 */
#include "TWindowsBitmapReader.h"

#include "Exception.h"

void TWindowsBitmapReader::Read(TStream&, TBitmap&)
{
    throw EInvalidGraphic("Windows bitmap reading is not available yet");
}
