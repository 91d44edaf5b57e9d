/*
 * Renames the finished base About box and clears the shared pointer when the box it points to is
 * destroyed.
 */
#include "dialogs/img_about.h"

TAboutBoxQRN1* AboutBoxQRN1 = nullptr;

TAboutBoxQRN1::TAboutBoxQRN1(QWidget* parent, TControls controls) : TAboutBoxQRN(parent, controls)
{
    setObjectName(QStringLiteral("AboutBoxQRN1"));
}

TAboutBoxQRN1::TAboutBoxQRN1(TdfsVersionInfoResource versionInfo, QWidget* parent, TControls controls)
    : TAboutBoxQRN(std::move(versionInfo), parent, controls)
{
    setObjectName(QStringLiteral("AboutBoxQRN1"));
}

TAboutBoxQRN1::~TAboutBoxQRN1()
{
    // Destroying another instance leaves the shared pointer as it is.
    if (AboutBoxQRN1 == this)
        AboutBoxQRN1 = nullptr;
}
