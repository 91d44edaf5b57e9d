// Unit img_about: the About box the program shows. One instance is made at
// start-up, after the main window and the Properties dialog, and kept for
// the whole run; Help, About... shows it modally.
#pragma once

#include "dialogs/qrnAboutBox.h"

class TAboutBoxQRN1 : public TAboutBoxQRN {
public:
    explicit TAboutBoxQRN1(QWidget* parent = nullptr, TControls controls = TControls::Now);
    explicit TAboutBoxQRN1(TdfsVersionInfoResource versionInfo, QWidget* parent = nullptr,
                           TControls controls = TControls::Now);
    ~TAboutBoxQRN1() override;
};

// The box the main window shows; made at start-up.
extern TAboutBoxQRN1* AboutBoxQRN1;
