#include "ui/theme/TrayImage.h"

#include "ui/theme/Palette.h"
#include "ui/theme/Resources.h"

#include <QFileInfo>
#include <QPainter>

namespace lectaro::ui {

QImage createTrayIconImage() {
    for (const char* name : {"icon_blue.png", "icon.png", "icon.ico"}) {
        const QString path = resourcePath(QString::fromLatin1(name));
        if (!QFileInfo::exists(path))
            continue;
        QImage image(path);
        if (!image.isNull())
            return image.convertToFormat(QImage::Format_ARGB32)
                .scaled(64, 64, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        break; // an unreadable file ends the search: the drawn image follows
    }
    QImage image(64, 64, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(qcolor(ACCENT), 3));
    p.setBrush(qcolor(INK_900));
    // The ring's 3-pixel outline lies inside the bounding box (2, 2)-(62, 62).
    p.drawEllipse(QRectF(3.5, 3.5, 57, 57));
    return image;
}

} // namespace lectaro::ui
