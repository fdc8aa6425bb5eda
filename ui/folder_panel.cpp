/*
 * Keeps an ordered list of distinct folder paths and draws it, with child lines below each folder.
 * folders_ and children_ are the data; refresh rebuilds the list widget from them after each
 * change, so the widget holds no state of its own but the current line. Adding and removing update
 * the data, then send the signal, then refresh.
 */
#include "ui/folder_panel.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/info_label.h"
#include "ui/qt_text.h"

namespace trv::ui {
namespace {
// Set on folder lines only; an empty value marks a child line.
constexpr int kPathRole = Qt::UserRole + 1;
}

FolderLayerPanel::FolderLayerPanel(Translator& translator, QWidget* parent) : QFrame(parent), tr_(translator) {
  build();
  sub_ = tr_.subscribe([this] { retranslate(); });
}

FolderLayerPanel::~FolderLayerPanel() { tr_.unsubscribe(sub_); }

void FolderLayerPanel::build() {
  setObjectName("card");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 10, 12, 12);
  layout->setSpacing(8);
  auto* head = new QHBoxLayout;
  title_ = new QLabel(this);
  title_->setObjectName("title");
  info_ = new InfoLabel(this);
  head->addWidget(title_);
  head->addStretch(1);
  head->addWidget(info_);
  layout->addLayout(head);

  add_ = new QPushButton(this);
  add_->setObjectName("primary");
  add_->setCursor(Qt::PointingHandCursor);
  layout->addWidget(add_);

  hint_ = new QLabel(this);
  hint_->setObjectName("muted");
  hint_->setWordWrap(true);
  layout->addWidget(hint_);

  list_ = new QListWidget(this);
  list_->setObjectName("folderList");
  list_->setAlternatingRowColors(true);
  list_->setTextElideMode(Qt::ElideMiddle);
  layout->addWidget(list_, 1);

  remove_ = new QPushButton(this);
  remove_->setObjectName("removeFolderButton");
  remove_->setEnabled(false);
  layout->addWidget(remove_);

  connect(add_, &QPushButton::clicked, this, &FolderLayerPanel::pick_folder);
  connect(remove_, &QPushButton::clicked, this, &FolderLayerPanel::remove_selected);
  connect(list_, &QListWidget::currentItemChanged, this, &FolderLayerPanel::update_remove_button);
  // Comes last, since refresh touches the list, the hint and the remove button.
  refresh();
}

void FolderLayerPanel::retranslate() {
  title_->setText(qtr(tr_, "panel.layers"));
  add_->setText(qtr(tr_, "panel.add_more"));
  add_->setToolTip(qtr(tr_, "tip.open_folder"));
  info_->setToolTip(qtr(tr_, "tip.open_folder"));
  remove_->setText(QString::fromUtf8("\u2715 ") + qtr(tr_, "panel.layer_remove"));
  remove_->setToolTip(qtr(tr_, "tip.layer_remove"));
  if (dup_hint_) {
    hint_->setText(QString::fromUtf8("\u26A0\uFE0F ") + qtr(tr_, "panel.dup_folder"));
  } else {
    hint_->setText(qtr(tr_, "panel.no_folders"));
  }
}

bool FolderLayerPanel::add_folder(const QString& path) {
  // One spelling per folder, so that contains() can compare plain text: "/data/a/../b/" is stored
  // as "/data/b", with native separators.
  const QString normalised = QDir::toNativeSeparators(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
  if (folders_.contains(normalised)) {
    dup_hint_ = true;
    hint_->setText(QString::fromUtf8("\u26A0\uFE0F ") + qtr(tr_, "panel.dup_folder"));
    hint_->setVisible(true);
    // A refused folder skips refresh, which would clear the hint and the selection.
    return false;
  }
  folders_.append(normalised);
  emit folderAdded(normalised);
  refresh();
  return true;
}

void FolderLayerPanel::set_children(const QMap<QString, QStringList>& children) {
  children_ = children;
  refresh();
}

void FolderLayerPanel::refresh() {
  list_->clear();
  for (const QString& folder : folders_) {
    // A root such as "/" has no file name and is shown by its whole path.
    const QString name = QFileInfo(folder).fileName().isEmpty() ? folder : QFileInfo(folder).fileName();
    auto* item = new QListWidgetItem(QString::fromUtf8("\U0001F4C1 ") + name, list_);
    item->setToolTip(folder);
    item->setData(kPathRole, folder);
    for (const QString& child : children_.value(folder)) {
      auto* line = new QListWidgetItem(QString::fromUtf8("    \u2514 ") + child, list_);
      line->setToolTip(child);
    }
  }
  // Any refresh ends the duplicate warning; with folders listed the hint is hidden altogether.
  dup_hint_ = false;
  hint_->setText(qtr(tr_, "panel.no_folders"));
  hint_->setVisible(folders_.isEmpty());
  // clear() dropped the current line, so the button goes grey until a line is picked again.
  update_remove_button();
}

void FolderLayerPanel::update_remove_button() {
  const QListWidgetItem* item = list_->currentItem();
  remove_->setEnabled(item != nullptr && !item->data(kPathRole).toString().isEmpty());
}

void FolderLayerPanel::remove_selected() {
  const QListWidgetItem* item = list_->currentItem();
  if (item == nullptr) return;
  // A copy, needed because refresh deletes the item.
  const QString path = item->data(kPathRole).toString();
  if (path.isEmpty()) return;
  children_.remove(path);
  folders_.removeAll(path);
  // Sent once the folder is gone from folders_, so a listener reading folders() no longer sees it.
  emit folderRemoved(path);
  refresh();
}

void FolderLayerPanel::pick_folder() {
  const QString dir = QFileDialog::getExistingDirectory(this, qtr(tr_, "panel.add_more"));
  // An empty string means the dialog was cancelled.
  if (!dir.isEmpty()) add_folder(dir);
}

}  // namespace trv::ui
