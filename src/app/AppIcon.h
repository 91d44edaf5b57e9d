// The application's icon: the program's own drawing (packaging/icons/
// imgview.svg), rendered at build time at the sizes below and embedded in the
// executable as the resources ":/icons/imgview-<size>.png".
#pragma once

#include <QIcon>

inline constexpr int ApplicationIconSizes[] = {16, 32, 48, 64, 128, 256};

// Every embedded size in one icon; Qt picks the nearest for each use.
QIcon ApplicationIcon();
