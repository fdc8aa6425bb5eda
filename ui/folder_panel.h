// The list of added survey folders, each with its flights as child lines.
#pragma once

#include <QFrame>
#include <QMap>
#include <QStringList>

#include "i18n/translator.h"

class QLabel;
class QListWidget;
class QPushButton;

namespace trv::ui {

class InfoLabel;

class FolderLayerPanel : public QFrame {
  Q_OBJECT
 public:
  FolderLayerPanel(Translator& translator, QWidget* parent = nullptr);
  ~FolderLayerPanel() override;
  // The panel shares its column by its minimum size and stretch, not by the height its wrapped
  // labels would like at the current width: asked for that, a column on a short screen would
  // squeeze every panel below what its buttons need.
  bool hasHeightForWidth() const override { return false; }

  // Adds a folder (button, drag and drop); false, with the duplicate hint, when it is listed.
  bool add_folder(const QString& path);
  // Flight lines under each folder (folder path -> names), then a refresh.
  void set_children(const QMap<QString, QStringList>& children);
  // Removes the selected folder when a folder line (not a child line) is selected.
  void remove_selected();
  // Opens the folder dialog of the add button (also the window's Ctrl+O).
  void pick_folder();
  QStringList folders() const { return folders_; }
  QListWidget* list() const { return list_; }
  QPushButton* add_button() const { return add_; }

 signals:
  void folderAdded(const QString& path);
  void folderRemoved(const QString& path);

 private:
  void build();
  void retranslate();
  void refresh();
  void update_remove_button();

  Translator& tr_;
  Translator::SubscriptionId sub_ = 0;
  QStringList folders_;
  QMap<QString, QStringList> children_;
  QLabel* title_ = nullptr;
  InfoLabel* info_ = nullptr;
  QPushButton* add_ = nullptr;
  QLabel* hint_ = nullptr;
  QListWidget* list_ = nullptr;
  QPushButton* remove_ = nullptr;
  bool dup_hint_ = false;  // the hint shows the duplicate warning until the next refresh
};

}  // namespace trv::ui
