// Draws the three pictures of the macOS sound set-up hints with QPainter: the Audio MIDI Setup
// window with the "+" menu open, the Multi-Output Device with both outputs ticked, and the Sound
// settings with the Multi-Output Device chosen as output. Built and run by make_hint_pictures.sh.
//
// Each picture is drawn at 920 x 600, twice the size the hints window shows it, so that it stays
// sharp on high-density screens.
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>

namespace {

constexpr int kW = 920;
constexpr int kH = 600;
const QColor kDesk(0x2b, 0x3a, 0x55);
const QColor kWindow(0xf6, 0xf6, 0xf6);
const QColor kSidebar(0xe8, 0xe6, 0xea);
const QColor kTitleBar(0xe4, 0xe2, 0xe6);
const QColor kLine(0xc8, 0xc6, 0xcc);
const QColor kText(0x1d, 0x1d, 0x1f);
const QColor kDim(0x6e, 0x6e, 0x73);
const QColor kSelect(0x0a, 0x64, 0xd8);
const QColor kMark(0xff, 0x3b, 0x30); // the red ring that points at what to click

QFont uiFont(int px, bool bold = false) {
    QFont f(QStringLiteral("DejaVu Sans"));
    f.setPixelSize(px);
    f.setBold(bold);
    return f;
}

void text(QPainter& p, const QRectF& r, const QString& s, int px, const QColor& c, bool bold = false,
          Qt::Alignment align = Qt::AlignLeft | Qt::AlignVCenter) {
    p.setFont(uiFont(px, bold));
    p.setPen(c);
    p.drawText(r, align, s);
}

// A rounded window with the three title-bar lights and a centred title; returns the content area.
QRectF window(QPainter& p, const QRectF& r, const QString& title) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 70));
    p.drawRoundedRect(r.translated(0, 8), 14, 14); // shadow
    p.setBrush(kWindow);
    p.setPen(QPen(kLine, 1.5));
    p.drawRoundedRect(r, 14, 14);
    QPainterPath bar;
    bar.setFillRule(Qt::WindingFill); // the rounded top and the square bottom overlap
    bar.addRoundedRect(QRectF(r.x(), r.y(), r.width(), 52), 14, 14);
    bar.addRect(QRectF(r.x(), r.y() + 30, r.width(), 22));
    p.setPen(Qt::NoPen);
    p.setBrush(kTitleBar);
    p.drawPath(bar.simplified());
    p.setPen(QPen(kLine, 1.5));
    p.drawLine(QPointF(r.left(), r.top() + 52), QPointF(r.right(), r.top() + 52));
    const QColor lights[] = {QColor(0xff, 0x5f, 0x57), QColor(0xfe, 0xbc, 0x2e), QColor(0x28, 0xc8, 0x40)};
    for (int i = 0; i < 3; ++i) {
        p.setPen(Qt::NoPen);
        p.setBrush(lights[i]);
        p.drawEllipse(QPointF(r.left() + 28 + i * 26, r.top() + 26), 8, 8);
    }
    text(p, QRectF(r.left(), r.top(), r.width(), 52), title, 20, kText, true, Qt::AlignCenter);
    return QRectF(r.left(), r.top() + 53, r.width(), r.height() - 53);
}

void sidebar(QPainter& p, const QRectF& content, double width) {
    p.setPen(Qt::NoPen);
    p.setBrush(kSidebar);
    p.drawRect(QRectF(content.left() + 1, content.top(), width, content.height() - 14));
    p.setPen(QPen(kLine, 1.5));
    p.drawLine(QPointF(content.left() + width, content.top()), QPointF(content.left() + width, content.bottom() - 14));
}

// A device row of a sidebar list: a small speaker or loop symbol, the name and an optional subtitle.
void deviceRow(QPainter& p, const QRectF& r, const QString& name, const QString& sub, bool selected) {
    if (selected) {
        p.setPen(Qt::NoPen);
        p.setBrush(kSelect);
        p.drawRoundedRect(r.adjusted(8, 2, -8, -2), 8, 8);
    }
    const QColor fg = selected ? Qt::white : kText;
    p.setPen(QPen(fg, 2.5));
    p.setBrush(Qt::NoBrush);
    const QPointF icon(r.left() + 34, r.center().y());
    p.drawRect(QRectF(icon.x() - 10, icon.y() - 6, 7, 12));
    p.drawLine(QPointF(icon.x() - 3, icon.y() - 6), QPointF(icon.x() + 6, icon.y() - 13));
    p.drawLine(QPointF(icon.x() + 6, icon.y() - 13), QPointF(icon.x() + 6, icon.y() + 13));
    p.drawLine(QPointF(icon.x() + 6, icon.y() + 13), QPointF(icon.x() - 3, icon.y() + 6));
    if (sub.isEmpty()) {
        text(p, QRectF(r.left() + 58, r.top(), r.width() - 60, r.height()), name, 19, fg);
    } else {
        text(p, QRectF(r.left() + 58, r.top() + 4, r.width() - 60, r.height() / 2), name, 19, fg);
        text(p, QRectF(r.left() + 58, r.center().y(), r.width() - 60, r.height() / 2 - 4), sub, 15,
             selected ? QColor(0xdc, 0xe8, 0xff) : kDim);
    }
}

void ring(QPainter& p, const QRectF& r) {
    p.setPen(QPen(kMark, 5));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(r, 12, 12);
}

// An arrow from `from` to `to` with a filled head, in the marking colour.
void arrow(QPainter& p, QPointF from, QPointF to) {
    p.setPen(QPen(kMark, 6, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(from, to);
    const QLineF line(to, from);
    QLineF side1 = line;
    side1.setLength(26);
    side1.setAngle(line.angle() + 28);
    QLineF side2 = line;
    side2.setLength(26);
    side2.setAngle(line.angle() - 28);
    QPolygonF head;
    head << to << side1.p2() << side2.p2();
    p.setPen(Qt::NoPen);
    p.setBrush(kMark);
    p.drawPolygon(head);
}

void checkbox(QPainter& p, QPointF centre, bool checked) {
    const QRectF box(centre.x() - 12, centre.y() - 12, 24, 24);
    p.setPen(checked ? Qt::NoPen : QPen(kDim, 2));
    p.setBrush(checked ? kSelect : Qt::white);
    p.drawRoundedRect(box, 5, 5);
    if (checked) {
        p.setPen(QPen(Qt::white, 3.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        p.drawPolyline(QPolygonF{QPointF(centre.x() - 7, centre.y()), QPointF(centre.x() - 2, centre.y() + 6),
                                 QPointF(centre.x() + 8, centre.y() - 6)});
    }
}

QImage canvas(QPainter& p, QImage& image) {
    image = QImage(kW, kH, QImage::Format_RGB32);
    image.fill(kDesk);
    p.begin(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    return image;
}

// Audio MIDI Setup with the "+" menu open and "Create Multi-Output Device" under the pointer.
QImage createDevice() {
    QImage image;
    QPainter p;
    canvas(p, image);
    const QRectF content = window(p, QRectF(40, 30, 840, 540), QStringLiteral("Audio Devices"));
    sidebar(p, content, 330);
    const double x = content.left();
    deviceRow(p, QRectF(x, content.top() + 14, 330, 62), QStringLiteral("BlackHole 2ch"),
              QStringLiteral("2 in / 2 out"), false);
    deviceRow(p, QRectF(x, content.top() + 80, 330, 62), QStringLiteral("MacBook Pro Microphone"),
              QStringLiteral("1 in / 0 out"), false);
    deviceRow(p, QRectF(x, content.top() + 146, 330, 62), QStringLiteral("MacBook Pro Speakers"),
              QStringLiteral("0 in / 2 out"), true);
    text(p, QRectF(x + 360, content.top() + 20, 440, 40), QStringLiteral("MacBook Pro Speakers"), 22, kText, true);
    text(p, QRectF(x + 360, content.top() + 64, 440, 30), QStringLiteral("Clock Source:   Default"), 17, kDim);
    text(p, QRectF(x + 360, content.top() + 96, 440, 30), QStringLiteral("Format:   2 ch 24-bit 48.0 kHz"), 17, kDim);

    // The buttons at the bottom-left: + - and the gear.
    const QRectF plus(x + 14, content.bottom() - 58, 40, 36);
    text(p, plus, QStringLiteral("+"), 30, kText, false, Qt::AlignCenter);
    text(p, plus.translated(44, 0), QStringLiteral("\u2212"), 30, kText, false, Qt::AlignCenter);
    ring(p, plus.adjusted(-6, -6, 6, 6));

    // The menu that "+" opens.
    const QRectF menu(x + 30, content.bottom() - 58 - 150, 420, 140);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 60));
    p.drawRoundedRect(menu.translated(0, 6), 12, 12);
    p.setBrush(QColor(0xfb, 0xfb, 0xfd));
    p.setPen(QPen(kLine, 1.5));
    p.drawRoundedRect(menu, 12, 12);
    text(p, QRectF(menu.left() + 24, menu.top() + 12, 380, 36), QStringLiteral("Create Aggregate Device"), 19, kText);
    const QRectF chosen(menu.left() + 8, menu.top() + 52, menu.width() - 16, 40);
    p.setPen(Qt::NoPen);
    p.setBrush(kSelect);
    p.drawRoundedRect(chosen, 7, 7);
    text(p, chosen.adjusted(16, 0, 0, 0), QStringLiteral("Create Multi-Output Device"), 19, Qt::white, true);
    text(p, QRectF(menu.left() + 24, menu.top() + 96, 380, 36), QStringLiteral("Connect AirPlay Device"), 19, kDim);
    arrow(p, QPointF(menu.right() + 170, chosen.center().y() - 60), QPointF(menu.right() + 14, chosen.center().y()));
    p.end();
    return image;
}

// The Multi-Output Device selected, with both outputs ticked in the right-hand panel.
QImage configureDevice() {
    QImage image;
    QPainter p;
    canvas(p, image);
    const QRectF content = window(p, QRectF(40, 30, 840, 540), QStringLiteral("Audio Devices"));
    sidebar(p, content, 300);
    const double x = content.left();
    deviceRow(p, QRectF(x, content.top() + 14, 300, 62), QStringLiteral("BlackHole 2ch"),
              QStringLiteral("2 in / 2 out"), false);
    deviceRow(p, QRectF(x, content.top() + 80, 300, 62), QStringLiteral("MacBook Pro Speakers"),
              QStringLiteral("0 in / 2 out"), false);
    deviceRow(p, QRectF(x, content.top() + 146, 300, 62), QStringLiteral("Multi-Output Device"),
              QStringLiteral("0 in / 2 out"), true);

    const double px = x + 324;
    text(p, QRectF(px, content.top() + 18, 500, 40), QStringLiteral("Multi-Output Device"), 22, kText, true);
    // The table: Use | Audio Device | Drift Correction.
    const double top = content.top() + 80;
    p.setPen(QPen(kLine, 1.5));
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(px, top, 496, 210), 8, 8);
    text(p, QRectF(px + 14, top + 6, 60, 34), QStringLiteral("Use"), 16, kDim, true);
    text(p, QRectF(px + 84, top + 6, 260, 34), QStringLiteral("Audio Device"), 16, kDim, true);
    text(p, QRectF(px + 330, top + 6, 160, 34), QStringLiteral("Drift Correction"), 16, kDim, true);
    p.setPen(QPen(kLine, 1.5));
    p.drawLine(QPointF(px, top + 44), QPointF(px + 496, top + 44));
    const struct {
        const char* name;
        bool use;
    } rows[] = {{"BlackHole 2ch", true}, {"MacBook Pro Microphone", false}, {"MacBook Pro Speakers", true}};
    for (int i = 0; i < 3; ++i) {
        const double y = top + 48 + i * 52;
        checkbox(p, QPointF(px + 36, y + 26), rows[i].use);
        text(p, QRectF(px + 84, y, 240, 52), QString::fromLatin1(rows[i].name), 18, kText);
        checkbox(p, QPointF(px + 410, y + 26), false);
        if (rows[i].use)
            ring(p, QRectF(px + 14, y + 6, 44, 40));
    }
    text(p, QRectF(px, top + 226, 496, 30), QStringLiteral("Primary Device:   MacBook Pro Speakers"), 17, kDim);
    text(p, QRectF(px, top + 258, 496, 30), QStringLiteral("Sample Rate:   48 000 Hz"), 17, kDim);
    arrow(p, QPointF(px + 200, content.bottom() - 40), QPointF(px + 50, top + 200));
    p.end();
    return image;
}

// System Settings > Sound > Output with the Multi-Output Device chosen.
QImage switchOutput() {
    QImage image;
    QPainter p;
    canvas(p, image);
    const QRectF content = window(p, QRectF(40, 30, 840, 540), QStringLiteral("Sound"));
    sidebar(p, content, 230);
    const double x = content.left();
    const char* items[] = {"Wi-Fi", "Bluetooth", "Notifications", "Sound", "Focus", "Displays"};
    for (int i = 0; i < 6; ++i) {
        const QRectF row(x + 10, content.top() + 16 + i * 48, 210, 42);
        const bool selected = i == 3;
        if (selected) {
            p.setPen(Qt::NoPen);
            p.setBrush(kSelect);
            p.drawRoundedRect(row, 8, 8);
        }
        p.setPen(Qt::NoPen);
        p.setBrush(selected ? QColor(Qt::white) : QColor(0x8e, 0x8e, 0x93));
        p.drawRoundedRect(QRectF(row.left() + 10, row.top() + 9, 24, 24), 6, 6);
        text(p, row.adjusted(46, 0, 0, 0), QString::fromLatin1(items[i]), 18, selected ? Qt::white : kText);
    }

    const double px = x + 256;
    text(p, QRectF(px, content.top() + 20, 300, 30), QStringLiteral("Output & Input"), 18, kDim, true);
    // The Output | Input switch, Output chosen.
    const QRectF tabs(px + 150, content.top() + 62, 260, 38);
    p.setPen(QPen(kLine, 1.5));
    p.setBrush(QColor(0xe6, 0xe6, 0xea));
    p.drawRoundedRect(tabs, 9, 9);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(tabs.left() + 3, tabs.top() + 3, 127, 32), 7, 7);
    text(p, QRectF(tabs.left(), tabs.top(), 130, 38), QStringLiteral("Output"), 17, kText, true, Qt::AlignCenter);
    text(p, QRectF(tabs.left() + 130, tabs.top(), 130, 38), QStringLiteral("Input"), 17, kDim, false, Qt::AlignCenter);

    const double top = content.top() + 120;
    p.setPen(QPen(kLine, 1.5));
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(px, top, 560, 208), 8, 8);
    text(p, QRectF(px + 18, top + 4, 300, 36), QStringLiteral("Name"), 16, kDim, true);
    text(p, QRectF(px + 380, top + 4, 170, 36), QStringLiteral("Type"), 16, kDim, true);
    const struct {
        const char* name;
        const char* type;
    } rows[] = {
        {"MacBook Pro Speakers", "Built-in"}, {"BlackHole 2ch", "Virtual"}, {"Multi-Output Device", "Multi-output"}};
    for (int i = 0; i < 3; ++i) {
        const QRectF row(px + 6, top + 44 + i * 52, 548, 48);
        const bool selected = i == 2;
        if (selected) {
            p.setPen(Qt::NoPen);
            p.setBrush(kSelect);
            p.drawRoundedRect(row, 7, 7);
        }
        text(p, QRectF(row.left() + 12, row.top(), 360, row.height()), QString::fromLatin1(rows[i].name), 18,
             selected ? Qt::white : kText, selected);
        text(p, QRectF(row.left() + 374, row.top(), 170, row.height()), QString::fromLatin1(rows[i].type), 17,
             selected ? QColor(0xdc, 0xe8, 0xff) : kDim);
        if (selected)
            ring(p, row.adjusted(-6, -5, 6, 5));
    }
    text(p, QRectF(px, top + 228, 300, 36), QStringLiteral("Output volume"), 17, kText);
    p.setPen(QPen(QColor(0xc7, 0xc7, 0xcc), 6, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(px + 180, top + 246), QPointF(px + 540, top + 246));
    p.setPen(QPen(kSelect, 6, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(px + 180, top + 246), QPointF(px + 400, top + 246));
    arrow(p, QPointF(px + 300, content.bottom() - 20), QPointF(px + 250, top + 44 + 2 * 52 + 56));
    p.end();
    return image;
}

} // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    const QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath();
    const struct {
        const char* name;
        QImage image;
    } pictures[] = {
        {"photo_2026-03-07_18-12-12.png", createDevice()},
        {"photo_2026-03-07_18-12-17.png", configureDevice()},
        {"photo_2026-03-07_18-12-20.png", switchOutput()},
    };
    for (const auto& picture : pictures) {
        const QString path = QDir(dir).filePath(QString::fromLatin1(picture.name));
        if (!picture.image.save(path, "PNG", 9)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
        std::printf("%s\n", qPrintable(path));
    }
    return 0;
}
