// Draws the program's images: tavolin_make_assets <assets folder>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace {

const QColor BLUE("#004265");
const QColor BLUE_LIGHT("#0a6a9e");
const QColor ACCENT("#f2a900");

// An envelope dropping into an archive box: the program's mark, in a square of side s.
void draw_mark(QPainter& p, const QRectF& r, const QColor& fg, const QColor& accent) {
    // Every length below is a fraction of the width, so the mark scales with r; the height of r is
    // not used, and a non-square r still gets a square drawing.
    const qreal s = r.width();
    p.save();
    // With the origin moved to the corner of r, the fractions need no offset. The restore() at the
    // end undoes this move and the pen and brush changes for the caller.
    p.translate(r.topLeft());
    QPen pen(fg, s * 0.06, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    // Box
    p.setPen(pen);
    // Callers arrive with a fill brush still set, and drawPath would fill the open outline with
    // it.
    p.setBrush(Qt::NoBrush);
    QPainterPath box;
    box.moveTo(s * 0.14, s * 0.52);
    box.lineTo(s * 0.14, s * 0.86);
    box.lineTo(s * 0.86, s * 0.86);
    box.lineTo(s * 0.86, s * 0.52);
    p.drawPath(box);
    p.drawLine(QPointF(s * 0.38, s * 0.68), QPointF(s * 0.62, s * 0.68));
    // Envelope
    const QRectF env(s * 0.26, s * 0.10, s * 0.48, s * 0.32);
    p.setBrush(fg);
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(env, s * 0.03, s * 0.03);
    QPen flap(accent, s * 0.045, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(flap);
    p.setBrush(Qt::NoBrush);
    QPainterPath v;
    // With s = 100 the envelope spans x 26 to 74 and y 10 to 42, and the flap runs from (29, 14)
    // down to (50, 28.56) and up to (71, 14).
    v.moveTo(env.left() + s * 0.03, env.top() + s * 0.04);
    v.lineTo(env.center().x(), env.top() + env.height() * 0.58);
    v.lineTo(env.right() - s * 0.03, env.top() + s * 0.04);
    p.drawPath(v);
    // Arrow into the box
    p.setPen(QPen(accent, s * 0.06, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // With s = 100 the line and its round caps cover y 43 to 63, which clears the envelope's lower
    // edge at 42 and the bar in the box, whose stroke starts at 65.
    p.drawLine(QPointF(s * 0.5, s * 0.46), QPointF(s * 0.5, s * 0.60));
    p.restore();
}

QImage icon(int size) {
    QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined pixels; without this fill the corners outside the rounded square
    // would show them.
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 0, 0, size);
    g.setColorAt(0, BLUE_LIGHT);
    g.setColorAt(1, BLUE);
    p.setBrush(g);
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(QRectF(0, 0, size, size), size * 0.2, size * 0.2);
    // The mark takes 76 % of the side with 12 % free all round: at 256 px it is 194.56 px wide and
    // starts at 30.72.
    draw_mark(p, QRectF(size * 0.12, size * 0.12, size * 0.76, size * 0.76), Qt::white, ACCENT);
    return img;
}

QImage header_logo() {
    // 44 px high: fits the 64 px header with 10 px above and below.
    const int h = 44;
    QImage img(h, h, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // Alpha 38 of 255 is about 15 % white, so the header's own colour shows through the tile.
    p.setBrush(QColor(255, 255, 255, 38));
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(QRectF(0, 0, h, h), 9, 9);
    draw_mark(p, QRectF(4, 4, h - 8, h - 8), Qt::white, ACCENT);
    return img;
}

QImage help_logo() {
    // The maker's word mark.
    const int w = 190, h = 48;
    QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setBrush(BLUE);
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(QRectF(2, 4, 40, 40), 8, 8);
    QFont kf("DejaVu Sans", 22, QFont::Bold);
    p.setFont(kf);
    p.setPen(Qt::white);
    p.drawText(QRectF(2, 4, 40, 40), Qt::AlignCenter, "K");
    QFont f("DejaVu Sans", 17, QFont::Bold);
    f.setLetterSpacing(QFont::AbsoluteSpacing, 1.0);
    p.setFont(f);
    p.setPen(BLUE);
    p.drawText(QRectF(50, 0, w - 50, h), Qt::AlignVCenter | Qt::AlignLeft, "Korvandt");
    return img;
}

}  // namespace

int main(int argc, char** argv) {
    // Qt picks its platform plugin while the application object is built, so this must come first;
    // the tool then runs without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    bool ok = icon(256).save(dir + "/icon_square.png");
    // Saving stands left of && so that a failed image does not stop the later ones from being
    // written; one failure is enough for exit code 1.
    ok = header_logo().save(dir + "/header_logo.png") && ok;
    ok = help_logo().save(dir + "/help_logo.png") && ok;
    return ok ? 0 : 1;
}
