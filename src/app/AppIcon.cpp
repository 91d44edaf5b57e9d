/*
 * Assembles the icon from the embedded PNGs, one per listed size.
 */
#include "app/AppIcon.h"

#include <QString>

QIcon ApplicationIcon()
{
    QIcon icon;
    for (const int size : ApplicationIconSizes)
        icon.addFile(QStringLiteral(":/icons/imgview-%1.png").arg(size), QSize(size, size));
    return icon;
}
