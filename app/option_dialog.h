// TfrmOption: the modal dialog in which the user chooses the output format
// and a few audio and video settings for the files being added. It maps its
// controls to the presets module's OutputChoices, which builds the records.
// The window creates it once and reuses it, so the controls keep the user's
// last choices.
#pragma once

#include "presets/presets.h"

#include <QDialog>

#include <functional>
#include <memory>

class QButtonGroup;
class QCheckBox;
class QIntValidator;
class QLineEdit;

namespace Ui {
class TfrmOption;
}

namespace tavelo::app {

class OptionDialog final : public QDialog {
  Q_OBJECT
public:
  explicit OptionDialog(QWidget *parent = nullptr);
  ~OptionDialog() override;

  // The file being added, from the probe that has it open.
  void SetProbe(const TCustomAVProbe &probe);
  void SetSource(presets::SourceFile source);
  const presets::SourceFile &source() const { return source_; }

  // The records for the current file and the current choices.
  void BuildOutputOptions(TOutputOptions &options) const;
  void BuildInputOptions(TInputOptions &options) const;
  // The chosen format's caption in lower case ("ipod").
  std::string FormatName() const;

  // The controls as the presets module's value, and back.
  presets::OutputChoices choices() const;
  void set_choices(const presets::OutputChoices &choices);
  // The chosen output folder, or empty for the input's own folder.
  QString output_folder() const;
  void set_output_folder(const QString &folder);
  // Where the output of a file goes: the chosen folder or the input's.
  QString target_folder(const QString &input_file) const;
  // Why files of this input cannot be written where the choices put them;
  // empty when they can.
  QString folder_problem(const QString &input_file) const;

  // The mount table the CD-ROM rule reads (tests replace it).
  std::function<QString()> mount_table;
  // Asks for a folder (tests replace it); empty when cancelled.
  std::function<QString(const QString &start)> choose_folder;

  Ui::TfrmOption &ui() { return *ui_; }

  void done(int result) override; // keeps the dialog open while OK is not allowed

  // Sizes the dialog to show every choice when the screen's available area
  // has room, else to that area, the choices scrolling above OK and Cancel.
  void fit_to_screen(const QRect &available);

protected:
  void showEvent(QShowEvent *event) override;

private:
  void make_groups();
  QButtonGroup *make_group(const QString &prefix, int count);
  void link_check(QCheckBox *check, std::initializer_list<QWidget *> controls);
  void browse_folder();
  bool accept_allowed();
  bool create_missing_folder();
  presets::Format format() const;
  void format_changed();
  int quality() const; // -1: the format's own

  std::unique_ptr<Ui::TfrmOption> ui_;
  QButtonGroup *formats_ = nullptr;
  QButtonGroup *norm_ = nullptr;
  QButtonGroup *channels_ = nullptr;
  QButtonGroup *sample_rate_ = nullptr;
  QButtonGroup *frame_rate_ = nullptr;
  QButtonGroup *aspect_ = nullptr;
  QButtonGroup *audio_codec_ = nullptr;
  QButtonGroup *video_codec_ = nullptr;
  QButtonGroup *loudness_ = nullptr;
  QButtonGroup *subtitles_ = nullptr;
  QIntValidator *quality_range_ = nullptr; // the chosen format's quality scale
  presets::SourceFile source_;
};

} // namespace tavelo::app
