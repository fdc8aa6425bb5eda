// The short survey offered after the user has read a job's report: whether the flight plan was
// made with Routewise and how well plan and field agreed, a free note, and, if the user
// agrees, the job's report and chosen flight-plan reports sent to the maker. Each page replaces
// the whole body; the first finishing action ends the dialog. Closing it by its frame or with
// Escape sends nothing. Sending never blocks the window: it runs on a short-lived thread.
#pragma once

#include <QDialog>
#include <QStringList>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "i18n/translator.h"
#include "online/survey.h"
#include "pipeline/job.h"

class QVBoxLayout;
class QWidget;
class QPlainTextEdit;
class QLabel;

namespace trv::ui {

// The summary the window hands to the survey: {"surum", "ucus": {"ucus_sayisi", "sabit_oran",
// "kayan_oran", "tekil_oran"}, "gnss": {}, "ortam": {}}.
nlohmann::ordered_json survey_summary(const MultiResult& result);

class SurveyDialog : public QDialog {
  Q_OBJECT
 public:
  // Starts the sending of a finished survey (default: on a detached thread).
  using Sender = std::function<void(online::SurveyUpload upload)>;
  // Asks for plan files (default: a multi-file dialog).
  using FilePicker = std::function<QStringList(QWidget* parent, const QString& title, const QString& filter)>;
  // Opens a web page with the system browser.
  using PageOpener = std::function<void(const QString& url)>;

  SurveyDialog(Translator& translator, nlohmann::ordered_json summary, std::filesystem::path report_folder,
               QWidget* parent = nullptr, std::filesystem::path report_path = {});

  void set_sender(Sender sender) { send_ = std::move(sender); }
  void set_file_picker(FilePicker picker) { pick_ = std::move(picker); }
  void set_page_opener(PageOpener opener) { open_page_ = std::move(opener); }

  const nlohmann::ordered_json& answers() const { return answers_; }
  const std::vector<std::filesystem::path>& plan_files() const { return plans_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void clear_body();
  QLabel* title(const std::string& key);
  void hint(const std::string& key);
  QPushButton* button(const std::string& key, bool primary);
  void yes_no(const char* answer_key, std::function<void()> next);

  void page_q1();
  void page_no();
  void page_rating();
  void page_yes_no(const std::string& key, const char* answer_key, std::function<void()> next);
  void page_final();
  void page_plans();
  void finish(bool with_reports);

  Translator& tr_;
  nlohmann::ordered_json summary_;
  std::filesystem::path report_folder_;
  std::filesystem::path report_path_;
  nlohmann::ordered_json answers_ = nlohmann::ordered_json::object();
  std::vector<std::filesystem::path> plans_;
  Sender send_;
  FilePicker pick_;
  PageOpener open_page_;
  QWidget* body_ = nullptr;
  QVBoxLayout* body_layout_ = nullptr;
};

// Builds the summary of `result` and opens the survey modally over `parent` (object name
// "surveyDialog"; it deletes itself when closed).
void offer_survey(QWidget* parent, Translator& translator, const MultiResult& result);

}  // namespace trv::ui
