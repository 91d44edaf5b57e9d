/*
 * Fits a text label to its caption when auto-sizing is on, and turns mouse input into clicks.
 * Changes of caption, wrapping, auto-sizing or font all end in AdjustBounds, which reads the
 * alignment last set to decide which way the label grows. A left press only sets a flag; the
 * release decides whether OnClick runs.
 */
#include "ui/TLabel.h"

#include "ui/TApplication.h"

#include <QEvent>
#include <QMouseEvent>

TLabel::TLabel(QWidget* parent) : TLabel(QString(), parent) {}

TLabel::TLabel(const QString& caption, QWidget* parent) : QLabel(parent)
{
    // Plain text: no access keys, no markup.
    setTextFormat(Qt::PlainText);
    setTextInteractionFlags(Qt::NoTextInteraction);
    // QLabel centres its text vertically by default; this call also moves it to the top.
    SetAlignment(taLeftJustify);
    SetCaption(caption);
}

TLabel::~TLabel() = default;

void TLabel::SetCaption(const QString& caption)
{
    setText(caption);
    AdjustBounds();
}

void TLabel::SetAutoSize(bool value)
{
    FAutoSize = value;
    AdjustBounds();
}

// Moves nothing by itself: the new anchor counts from the next AdjustBounds.
void TLabel::SetAlignment(TAlignment value)
{
    FAlignment = value;
    const Qt::Alignment horizontal = value == taRightJustify ? Qt::AlignRight
                                     : value == taCenter     ? Qt::AlignHCenter
                                                             : Qt::AlignLeft;
    setAlignment(horizontal | Qt::AlignTop);
}

void TLabel::SetWordWrap(bool value)
{
    setWordWrap(value);
    AdjustBounds();
}

void TLabel::AdjustBounds()
{
    if (!FAutoSize)
        return;
    const QSize natural = wordWrap() ? QSize(width(), heightForWidth(width())) : sizeHint();
    const QRect old = geometry();
    int left = old.left();
    // With left 100 and width 80, text needing 50 puts the left at 130 for taRightJustify (right
    // edge still 180) and at 115 for taCenter.
    if (FAlignment == taRightJustify)
        left = old.left() + old.width() - natural.width();
    else if (FAlignment == taCenter)
        left = old.left() + (old.width() - natural.width()) / 2;
    setGeometry(left, old.top(), natural.width(), natural.height());
}

void TLabel::changeEvent(QEvent* event)
{
    QLabel::changeEvent(event);
    // The form's font reaches the label when the label follows it.
    if (event->type() == QEvent::FontChange)
        AdjustBounds();
}

void TLabel::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        FPressed = true;
    QLabel::mousePressEvent(event);
}

void TLabel::mouseReleaseEvent(QMouseEvent* event)
{
    // Read before FPressed is cleared below; a release outside the label ends the press without a
    // click.
    const bool click = event->button() == Qt::LeftButton && FPressed && rect().contains(event->position().toPoint());
    if (event->button() == Qt::LeftButton)
        FPressed = false;
    if (click && OnClick) {
        TApplication::HandleEvent([this] { OnClick(this); });
        event->accept();
        return;
    }
    QLabel::mouseReleaseEvent(event);
}
