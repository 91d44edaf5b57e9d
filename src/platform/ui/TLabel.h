// The label control: one line (or a word-wrapped block) of plain text.
//
// An ampersand is an ordinary character: labels never underline an access
// key, and text that looks like markup is shown as written.
//
// With AutoSize on, the label takes the size of its text whenever the text
// or the font changes (a word-wrapped label keeps its width and takes the
// height of its lines). The alignment says which edge stays in place as it
// does so: the left edge for taLeftJustify, the right edge for
// taRightJustify, the centre for taCenter; the text is drawn against that
// edge too.
#pragma once

#include "graphics/TGraphic.h"

#include <QLabel>

enum TAlignment { taLeftJustify, taRightJustify, taCenter };

class TLabel : public QLabel, public TObject {
public:
    explicit TLabel(QWidget* parent = nullptr);
    TLabel(const QString& caption, QWidget* parent);
    ~TLabel() override;

    QString Caption() const { return text(); }
    void SetCaption(const QString& caption);

    bool AutoSize() const { return FAutoSize; }
    void SetAutoSize(bool value);
    TAlignment Alignment() const { return FAlignment; }
    void SetAlignment(TAlignment value);
    bool WordWrap() const { return wordWrap(); }
    void SetWordWrap(bool value);

    // A left-button press and release on the label; entered through the
    // application's exception wrapper.
    TNotifyEvent OnClick;

protected:
    void changeEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void AdjustBounds();

    bool FAutoSize = true;
    TAlignment FAlignment = taLeftJustify;
    bool FPressed = false;
};
