// A small "ⓘ" marker whose tooltip is a help text; a click shows the help at once.
#pragma once

#include <QLabel>

namespace trv::ui {

class InfoLabel : public QLabel {
  Q_OBJECT
 public:
  explicit InfoLabel(QWidget* parent = nullptr);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
};

}  // namespace trv::ui
