// The start screen shown while the main window is built: a still brand stage (the event loop
// may be blocked while the window is built, and a frozen animation would look like a hang),
// then the product stage drawn with vector painting, then a short fade. It reports `finished`
// exactly once; a click skips it at any time.
#pragma once

#include <QElapsedTimer>
#include <QPixmap>
#include <QWidget>
#include <functional>
#include <optional>

class QTimer;

namespace trv::ui {

inline constexpr double SPLASH_MIN_BRAND_MS = 1300.0;    // shortest brand stage
inline constexpr double SPLASH_CROSS_FADE_MS = 380.0;    // brand -> product
inline constexpr double SPLASH_PRODUCT_MS = 2900.0;      // product stage before the exit fade
inline constexpr double SPLASH_EXIT_FADE_MS = 260.0;
inline constexpr double SPLASH_MAX_WAIT_MS = 40000.0;    // the product stage starts anyway
inline constexpr int SPLASH_TICK_MS = 16;

// Where the animation stands at one moment.
struct SplashFrame {
  double brand = 1.0;    // opacity of the brand stage
  double product = 0.0;  // opacity of the product stage
  double tu = 0.0;       // ms since the product stage started
  bool done = false;     // the exit fade is over
};

// Stage timing at `t_ms` since construction; starts the product stage (sets `t0`) when due.
SplashFrame splash_frame(double t_ms, bool ready, std::optional<double>& t0);

// Easings, each clamping x to 0..1 first.
double ease_smooth(double x);
double ease_out(double x);
double ease_overshoot(double x);

class SplashScreen : public QWidget {
  Q_OBJECT
 public:
  // Waiting mode: the product stage waits (up to 40 s) for `hazir`, and the screen does not end
  // before it has come.
  explicit SplashScreen(bool waiting = false);

  // Moves the screen so its centre is the rectangle's centre.
  void center_on(const QRect& rect);
  // Loading is complete: the product stage may start, and later end.
  void hazir();
  // Finishes now; only the first call does anything.
  void gec();

  bool is_finished() const { return finished_; }
  // Milliseconds since construction; tests and the screenshot tool replace the clock.
  void set_clock(std::function<double()> clock) { clock_ = std::move(clock); }
  // One timer tick: finish when the animation is over, else repaint.
  void tick();
  // Where the animation stands now (starts the product stage when due).
  SplashFrame frame();
  // The version text in the footer ("v1.2"; empty when unknown).
  void set_version_text(QString text) { version_ = std::move(text); }

 signals:
  void finished();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  void paint_scene(QPainter& p, double tu);

  bool ready_;
  bool finished_ = false;
  std::optional<double> t0_;
  QElapsedTimer elapsed_;
  std::function<double()> clock_;
  QTimer* timer_ = nullptr;
  QPixmap brand_, emblem_;
  QString version_;
};

}  // namespace trv::ui
