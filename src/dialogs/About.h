// Unit About: the base design of the About box. A fixed-size dialog holding
// a bevelled panel with the program's icon, its name, version line,
// copyright and a notice, and an OK button below the panel. The design
// fills in nothing itself; the classes built on it do.
#pragma once

#include "graphics/TGraphic.h"

#include <QDialog>

class QFrame;
class QKeyEvent;
class QLabel;
class QPushButton;
class TLabel;

class TAboutBox : public QDialog, public TObject {
public:
    explicit TAboutBox(QWidget* parent = nullptr);
    ~TAboutBox() override;

    // Controls, in the order the design declares them.
    QFrame* Panel1 = nullptr;
    // Shows its picture stretched to its 32 x 32 pixels.
    QLabel* ProgramIcon = nullptr;
    TLabel* ProductName = nullptr;
    TLabel* Version = nullptr;
    TLabel* Copyright = nullptr;
    TLabel* Comments = nullptr;
    // Default and cancel button: Enter and Escape press it; it closes the
    // box with the result Accepted.
    QPushButton* OKButton = nullptr;

    // The design's font, "MS Sans Serif" 8 point (11 pixels high), or the
    // nearest sans-serif family this machine has.
    static QFont DesignFont();

    // The box is centred on the screen whenever it is shown.
    void setVisible(bool visible) override;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
};
