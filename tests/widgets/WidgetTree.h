// A dialog's controls as text, one line each, in the order they were made:
// class, name, place and size, whether shown, font, and the text a label or
// button carries. Two dialogs that look and read the same give the same
// lines, so a comparison names the first control that differs.
#pragma once

#include <QAbstractButton>
#include <QLabel>
#include <QTabWidget>
#include <QWidget>

#include <string>
#include <vector>

inline std::vector<std::string> DescribeWidgets(const QWidget& root)
{
    std::vector<std::string> lines;
    for (const QWidget* w : root.findChildren<QWidget*>()) {
        QString line = QString::fromLatin1(w->metaObject()->className()) + " '" + w->objectName() + "' " +
                       QString("%1,%2 %3x%4").arg(w->x()).arg(w->y()).arg(w->width()).arg(w->height()) +
                       (w->isVisibleTo(&root) ? " shown " : " hidden ") + w->font().toString();
        if (const auto* label = qobject_cast<const QLabel*>(w))
            line += " text '" + label->text() + "' tip '" + label->toolTip() + "'";
        if (const auto* button = qobject_cast<const QAbstractButton*>(w))
            line += " text '" + button->text() + "'";
        if (const auto* tabs = qobject_cast<const QTabWidget*>(w))
            for (int i = 0; i < tabs->count(); ++i)
                line += " tab '" + tabs->tabText(i) + (tabs->isTabVisible(i) ? "' shown" : "' hidden");
        lines.push_back(line.toStdString());
    }
    return lines;
}
