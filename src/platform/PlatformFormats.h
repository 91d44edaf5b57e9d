// The file formats the platform reads with its own graphic classes, in the
// order the registry starts with them.
#pragma once

#include "TPicture.h"

#include <vector>

std::vector<TFileFormat> PlatformFileFormats();
