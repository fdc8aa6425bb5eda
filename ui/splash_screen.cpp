/*
 * Draws a borderless start window that fades from a still brand picture to an animated vector
 * scene and then closes itself. A timer drives tick, which asks splash_frame for the current state
 * and either repaints or ends through gec. Painting reads the clock again instead of using values
 * from the tick, so the picture depends on elapsed time and not on how many ticks ran. The moment
 * stored in t0_ separates the two stages and is shared by ticks and paints. hazir just sets a
 * flag, which the next frame calculation picks up.
 */
#include "ui/splash_screen.h"

#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QTimer>
#include <algorithm>
#include <cmath>

#include "core/data_dir.h"
#include "core/version.h"
#include "ui/qt_text.h"

namespace trv::ui {
namespace {

constexpr int WIDTH = 640, HEIGHT = 440;
constexpr double CX = 320.0, CY = 168.0;
constexpr double TWO_PI = 6.283185307179586;

const QColor TOP("#0c1424"), BOTTOM("#070b13"), OUTLINE("#202b40"), GOLD("#c99747"), LIGHT_GOLD("#ecc980"),
    CYAN("#2fc2e6"), LIGHT_CYAN("#7ae6ff"), MUTED("#8794ab"), FOOTER("#5d6a82");

double clamp01(double x) { return std::clamp(x, 0.0, 1.0); }

QColor with_alpha(QColor c, double alpha) {
  c.setAlphaF(static_cast<float>(clamp01(alpha)));
  return c;
}

// A missing file gives a null pixmap, which the constructor and the painting code test for, so the
// screen still works without its pictures.
QPixmap load_asset(const char* name) {
  const auto file = find_asset_file(name);
  return file.empty() ? QPixmap() : QPixmap(q(file));
}

}  // namespace

// The slope is zero at both ends, so a fade starts and stops without a jerk: 0.25 gives about
// 0.156 and 0.5 gives 0.5. Callers rely on the clamp to pass times from before a start or long
// after an end.
double ease_smooth(double x) {
  x = clamp01(x);
  return x * x * (3.0 - 2.0 * x);
}

// Fast at first, then settling: 0.5 already gives 0.875.
double ease_out(double x) {
  x = clamp01(x);
  return 1.0 - std::pow(1.0 - x, 3.0);
}

// Runs from 0 to 1 but passes the target on the way, peaking at about 1.06 near x = 0.62.
double ease_overshoot(double x) {
  x = clamp01(x);
  return 1.0 + 2.3 * std::pow(x - 1.0, 3.0) + 1.3 * std::pow(x - 1.0, 2.0);
}

// t0 is both input and output: empty means the brand stage is still running, and once set it is
// not moved, so later calls measure from the same start. If loading is complete from the
// beginning, the earliest end is 1300 + 2900 + 260 = 4460 ms.
SplashFrame splash_frame(double t, bool ready, std::optional<double>& t0) {
  SplashFrame f;
  if (!t0) {
    if (t >= SPLASH_MIN_BRAND_MS && (ready || t >= SPLASH_MAX_WAIT_MS)) {
      // Takes the time of this call, not the moment the stage became due. If a blocked event loop
      // delays the call to 2000 ms, the cross-fade still begins at tu = 0 instead of being partly
      // or wholly skipped.
      t0 = t;
    } else {
      return f;
    }
  }
  f.tu = t - *t0;
  // The two opacities add up to 1 during the cross-fade; at tu = 190 each is 0.5.
  f.brand = 1.0 - ease_smooth(f.tu / SPLASH_CROSS_FADE_MS);
  f.product = ease_smooth(f.tu / SPLASH_CROSS_FADE_MS);
  // Until ready is set the product stage goes on past its 2900 ms, even when the longest wait
  // started it. With ready set, tu = 3030 gives e = 0.5 and halves the product opacity.
  if (f.tu >= SPLASH_PRODUCT_MS && ready) {
    const double e = (f.tu - SPLASH_PRODUCT_MS) / SPLASH_EXIT_FADE_MS;
    if (e >= 1.0) {
      f.done = true;
      f.brand = f.product = 0.0;
    } else {
      f.product *= 1.0 - ease_smooth(e);
    }
  }
  return f;
}

SplashScreen::SplashScreen(bool waiting) : QWidget(nullptr), ready_(!waiting) {
  setWindowFlags(Qt::FramelessWindowHint | Qt::SplashScreen | Qt::WindowStaysOnTopHint);
  // Keeps the area outside the rounded card, and around the brand picture, see-through.
  setAttribute(Qt::WA_TranslucentBackground);
  setFixedSize(WIDTH, HEIGHT);
  elapsed_.start();
  clock_ = [this] { return static_cast<double>(elapsed_.elapsed()); };
  const QPixmap logo = load_asset("velmora_logo.png");
  // Scaled once here, so that repaints can draw it at its own size.
  if (!logo.isNull()) brand_ = logo.scaled(600, 410, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  emblem_ = load_asset("icon.png");
  const QString version = QString::fromUtf8(PROGRAM_VERSION);
  if (!version.isEmpty()) version_ = "v" + version;
  timer_ = new QTimer(this);
  connect(timer_, &QTimer::timeout, this, &SplashScreen::tick);
  timer_->start(SPLASH_TICK_MS);
}

void SplashScreen::center_on(const QRect& rect) {
  // A 1920 x 1080 rectangle at the origin puts the 640 x 440 window at (640, 320).
  move(rect.x() + rect.width() / 2 - width() / 2, rect.y() + rect.height() / 2 - height() / 2);
}

void SplashScreen::hazir() { ready_ = true; }

// This is not a pure query: it may set t0_, so a repaint can start the product stage just as a
// tick can.
SplashFrame SplashScreen::frame() { return splash_frame(clock_(), ready_, t0_); }

void SplashScreen::tick() {
  if (finished_) return;
  if (frame().done) {
    gec();
  } else {
    update();
  }
}

void SplashScreen::gec() {
  if (finished_) return;
  // Set before hiding and closing, so a call that arrives while these run returns at once and the
  // signal is not sent twice.
  finished_ = true;
  timer_->stop();
  hide();
  close();
  // Comes last, so receivers find the window already closed and nothing here touches the object
  // afterwards.
  emit finished();
}

void SplashScreen::mousePressEvent(QMouseEvent*) { gec(); }

void SplashScreen::paintEvent(QPaintEvent*) {
  const SplashFrame f = frame();
  QPainter p(this);
  p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);
  if (f.brand > 0.001 && !brand_.isNull()) {
    p.setOpacity(f.brand);
    p.drawPixmap((WIDTH - brand_.width()) / 2, (HEIGHT - brand_.height()) / 2, brand_);
  }
  if (f.product > 0.001) {
    p.setOpacity(f.product);
    paint_scene(p, f.tu);
  }
}

void SplashScreen::paint_scene(QPainter& p, double tu) {
  // setOpacity replaces the current value instead of multiplying it, so parts with their own fade
  // multiply by this stage opacity and put it back afterwards.
  const double base_opacity = p.opacity();
  // 1. The card, clipped to its rounded outline.
  QPainterPath card;
  card.addRoundedRect(QRectF(0.5, 0.5, 639, 439), 22, 22);
  p.save();
  p.setClipPath(card);
  QLinearGradient background(0, 0, 0, HEIGHT);
  background.setColorAt(0, TOP);
  background.setColorAt(1, BOTTOM);
  p.fillPath(card, background);

  // 2. Flowing contour lines.
  {
    const double entry = ease_smooth(tu / 1200.0), phase = tu / 1000.0;
    p.setBrush(Qt::NoBrush);
    for (int i = 0; i <= 10; ++i) {
      const double r0 = 70.0 + 28.0 * i;
      QPolygonF line;
      for (int k = 0; k <= 120; ++k) {
        const double a = TWO_PI * k / 120.0;
        // The angle is multiplied by whole numbers, so the wave is the same at 0 and after a full
        // turn and the outline closes without a step. The phase terms make it drift with time.
        const double wave = 7.0 * std::sin(3 * a + 0.55 * phase + 0.7 * i) + 5.0 * std::sin(5 * a - 0.4 * phase + i) +
                            3.0 * std::sin(2 * a + 0.3 * phase);
        const double r = r0 + wave * (0.6 + 0.09 * i);
        // Stretched wider than tall. The outer lines reach beyond the card, where the clip cuts
        // them off.
        line << QPointF(CX + 1.55 * r * std::cos(a), CY + 1.05 * r * std::sin(a));
      }
      p.setPen(QPen(with_alpha(LIGHT_CYAN, (0.2 - 0.012 * i) * entry), 1.0));
      p.drawPolygon(line);
    }
  }

  // 3. Glow.
  {
    const double breath = 0.5 + 0.5 * std::sin(tu / 700.0);
    QRadialGradient glow(QPointF(CX, CY), 200);
    glow.setColorAt(0, with_alpha(CYAN, (0.2 + 0.06 * breath) * ease_smooth(tu / 700.0)));
    glow.setColorAt(0.55, with_alpha(CYAN, 0.05 * ease_smooth(tu / 900.0)));
    glow.setColorAt(1, with_alpha(CYAN, 0.0));
    p.setPen(Qt::NoPen);
    p.setBrush(glow);
    p.drawEllipse(QPointF(CX, CY), 200, 200);
  }

  // 4. Compass ring: ticks turning one way, arcs the other.
  if (const double entry = ease_smooth((tu - 150.0) / 700.0); entry > 0) {
    constexpr double R = 99.0;
    p.setBrush(Qt::NoBrush);
    p.save();
    p.translate(CX, CY);
    // The factor is in degrees per millisecond: the ticks turn back 12 degrees a second, while the
    // arcs below advance 45.
    p.rotate(-0.012 * tu);
    for (int k = 0; k < 72; ++k) {
      // The 72 ticks stand 5 degrees apart, long ones every 90 degrees and medium ones every 30. A
      // long tick also counts as medium, so the choices below must test is_long first.
      const bool is_long = k % 18 == 0, medium = k % 6 == 0;
      const double length = is_long ? 9.0 : medium ? 5.5 : 3.0;
      const double alpha = (is_long ? 0.9 : medium ? 0.5 : 0.24) * entry;
      p.setPen(QPen(with_alpha(is_long ? LIGHT_GOLD : MUTED, alpha), is_long ? 1.6 : 1.0));
      p.save();
      p.rotate(5.0 * k);
      p.drawLine(QPointF(0, -(R + 9.0)), QPointF(0, -(R + 9.0 + length)));
      p.restore();
    }
    p.restore();
    p.save();
    p.translate(CX, CY);
    p.rotate(0.045 * tu);
    const QRectF ring(-R, -R, 2 * R, 2 * R);
    QPen arc(with_alpha(LIGHT_GOLD, 0.95 * entry), 2.4, Qt::SolidLine, Qt::RoundCap);
    p.setPen(arc);
    // drawArc counts in sixteenths of a degree: this arc starts at 20 degrees and spans 70. The
    // second starts at 200, exactly opposite.
    p.drawArc(ring, 20 * 16, 70 * 16);
    arc.setColor(with_alpha(LIGHT_CYAN, 0.95 * entry));
    p.setPen(arc);
    p.drawArc(ring, 200 * 16, 70 * 16);
    p.restore();
    p.setPen(QPen(with_alpha(MUTED, 0.22 * entry), 1.0));
    p.drawEllipse(QPointF(CX, CY), R, R);
  }

  // 5. The emblem popping into place.
  if (!emblem_.isNull()) {
    const double x = tu / 800.0;
    // Grows from 0.8 to full size, going slightly past it, then breathes by up to 0.8 percent.
    const double scale = (0.8 + 0.2 * ease_overshoot(x)) * (1.0 + 0.008 * std::sin(tu / 650.0) * ease_smooth(x));
    const double d = 172.0 * scale;
    p.setOpacity(base_opacity * ease_smooth(tu / 520.0));
    p.drawPixmap(QRectF(CX - d / 2, CY - d / 2, d, d), emblem_, QRectF(emblem_.rect()));
    p.setOpacity(base_opacity);
  }

  // 6. The product name, letter by letter, rising into place.
  {
    QFont font;
    font.setFamilies({"Inter", "Segoe UI Variable Display", "Segoe UI"});
    font.setPixelSize(38);
    font.setWeight(QFont::DemiBold);
    const QFontMetricsF metrics(font);
    const QString name = QStringLiteral("Trevana");
    double total = 0.0;
    for (const QChar c : name) total += metrics.horizontalAdvance(c) + 1.2;
    double x = (WIDTH - total) / 2.0;
    p.setPen(Qt::NoPen);
    for (int i = 0; i < name.size(); ++i) {
      // Each letter starts 70 ms after the one before and takes 420 ms: the first runs from 520 to
      // 940, the seventh from 940 to 1360.
      const double o = ease_out((tu - (520.0 + 70.0 * i)) / 420.0);
      if (o > 0) {
        QLinearGradient fill(0, 278, 0, 318);
        fill.setColorAt(0, i < 3 ? LIGHT_GOLD : LIGHT_CYAN);
        fill.setColorAt(1, i < 3 ? GOLD : CYAN);
        QPainterPath letter;
        letter.addText(QPointF(x, 318.0 + (1.0 - o) * 14.0), font, QString(name[i]));
        p.setOpacity(base_opacity * o);
        p.fillPath(letter, fill);
        p.setOpacity(base_opacity);
      }
      // Advances past letters that are not visible yet, so each one appears at its final
      // horizontal place.
      x += metrics.horizontalAdvance(name[i]) + 1.2;
    }
  }

  // 7. Subtitle.
  if (const double a = ease_smooth((tu - 1150.0) / 600.0); a > 0) {
    QFont font;
    font.setPixelSize(12);
    font.setWeight(QFont::Medium);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 3.4);
    p.setFont(font);
    p.setPen(with_alpha(MUTED, a));
    p.drawText(QRectF(0, 336, 640, 20), Qt::AlignCenter, QString::fromUtf8("GZK-PPK \u00B7 CO\u011ERAF\u0130 ET\u0130KETLEME"));
  }

  // 8. Footer.
  if (const double a = ease_smooth((tu - 1400.0) / 600.0); a > 0) {
    QFont font;
    font.setPixelSize(11);
    font.setWeight(QFont::Normal);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.6);
    p.setFont(font);
    p.setPen(with_alpha(FOOTER, a));
    p.drawText(QRectF(26, 400, 240, 18), Qt::AlignLeft | Qt::AlignVCenter, "Velmora");
    p.drawText(QRectF(374, 400, 240, 18), Qt::AlignRight | Qt::AlignVCenter, version_);
  }

  // 9. Light strip: a faint track and a light running along it.
  {
    const double entry = ease_smooth((tu - 900.0) / 500.0);
    const QRectF strip(0, 435.5, WIDTH, 4);
    p.fillRect(strip, QColor(255, 255, 255, static_cast<int>(22 * entry)));
    const double f = std::fmod(tu, 1500.0) / 1500.0;
    // Carries the 190 pixel light from fully left of the card to fully right of it, so its return
    // to the start every 1500 ms is not seen.
    const double left = -190.0 + (WIDTH + 190.0) * ease_smooth(f);
    QLinearGradient light(left, 0, left + 190.0, 0);
    // A gradient continues its end colours beyond its ends, so both must be transparent to leave
    // the rest of the strip unlit.
    light.setColorAt(0, with_alpha(CYAN, 0.0));
    light.setColorAt(0.6, with_alpha(LIGHT_CYAN, 0.95 * entry));
    light.setColorAt(1, with_alpha(CYAN, 0.0));
    p.fillRect(strip, light);
  }

  // 10. Outline over everything, unclipped.
  p.restore();
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(OUTLINE, 1.0));
  p.drawRoundedRect(QRectF(0.5, 0.5, 639, 439), 22, 22);
}

}  // namespace trv::ui
