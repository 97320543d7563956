#pragma once

#include "core/VisibleText.h"

#include <QString>

// `text` as a status line or a tooltip shows it: its control and bidi characters written out
// (core::visibleText), since what it holds may be a disk's name for something.
inline QString shownText(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    return QString::fromStdString(core::visibleText(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size()))));
}
