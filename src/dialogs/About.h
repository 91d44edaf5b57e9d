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
    // When the controls are made: with the box, or when it is first shown
    // (the program's own instance: most runs never show it, and the start
    // is not held up by it). The box itself, its name, title, size and font
    // exist either way.
    enum class TControls { Now, OnFirstShow };

    explicit TAboutBox(QWidget* parent = nullptr, TControls controls = TControls::Now);
    ~TAboutBox() override;

    // Whether the controls below exist yet; null until then.
    bool ControlsMade() const { return FControlsMade; }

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
    // Makes the design's controls; a class built on the design adds its own
    // after calling this. Runs once, from the constructor or the first show.
    virtual void MakeControls();
    // The controls, made now if they were not yet.
    void EnsureControls();

private:
    bool FControlsMade = false;
};
