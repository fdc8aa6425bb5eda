/*
 * A press shows the label's own tooltip at the pointer, or nothing while that is empty, so owners
 * just set the tooltip.
 */
#include "ui/info_label.h"

#include <QMouseEvent>
#include <QToolTip>

namespace trv::ui {

InfoLabel::InfoLabel(QWidget* parent) : QLabel(QString::fromUtf8("\u24D8"), parent) {
  setObjectName("accent");
  setCursor(Qt::PointingHandCursor);
}

void InfoLabel::mousePressEvent(QMouseEvent* event) {
  if (!toolTip().isEmpty()) QToolTip::showText(event->globalPosition().toPoint(), toolTip(), this);
  QLabel::mousePressEvent(event);
}

}  // namespace trv::ui
