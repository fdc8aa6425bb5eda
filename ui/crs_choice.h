// The output system and the geoid of a job: a searchable choice of the systems PROJ knows (by
// code or name, the recently used ones first, "automatic" = the survey's UTM zone, TM3 in
// Türkiye) and a geoid choice (none, EGM96, TG20, a grid file) with a line saying which geoid
// heights will be referred to.
#pragma once

#include <QWidget>
#include <string>
#include <vector>

#include "i18n/translator.h"

class QComboBox;
class QLabel;

namespace trv::ui {

class InfoLabel;

class CrsChoice : public QWidget {
  Q_OBJECT
 public:
  CrsChoice(Translator& translator, QWidget* parent = nullptr);
  ~CrsChoice() override;

  // The chosen system's code ("EPSG:32635"); empty for the automatic choice.
  std::string crs() const;
  // Selects a code (added to the list when PROJ knows it but it is not listed); empty: automatic.
  void set_crs(const std::string& code);
  // The recently used codes, most recent first (at most 8), shown before all other systems.
  std::vector<std::string> recent() const { return recent_; }
  void set_recent(std::vector<std::string> codes);
  // Puts the current system at the front of the recent ones (called when a job starts).
  void remember_current();

  // "", "egm96", "tg20" or a grid file path.
  std::string geoid() const;
  void set_geoid(const std::string& choice);
  // The line saying which geoid heights refer to.
  QString geoid_text() const;

  QComboBox* crs_box() const { return crs_; }
  QComboBox* geoid_box() const { return geoid_; }

 signals:
  void changed();

 private:
  void fill_systems();
  void show_start();
  void retranslate();
  void update_geoid_text();

  Translator& tr_;
  Translator::SubscriptionId sub_ = 0;
  std::vector<std::string> recent_;
  std::string file_;  // the grid file when one was chosen
  QLabel* crs_label_ = nullptr;
  QComboBox* crs_ = nullptr;
  InfoLabel* crs_info_ = nullptr;
  QLabel* geoid_label_ = nullptr;
  QComboBox* geoid_ = nullptr;
  QLabel* geoid_state_ = nullptr;
};

}  // namespace trv::ui
