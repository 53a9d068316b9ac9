/*
 * Builds the options dialog from its generated form and gathers the radio buttons into groups
 * whose ids are their positions. choices() and set_choices() map the groups, check boxes and edits
 * to presets::OutputChoices and back. The records themselves come from the presets module, fed
 * with those choices and the source given by SetProbe or SetSource. OK passes through done(),
 * which first offers to create a missing output folder and then checks the folder can be written,
 * keeping the dialog open otherwise. The mount table and the folder picker are std::function
 * members, so they can be replaced.
 */
#include "option_dialog.h"

#include "file_places.h"
#include "message_box.h"
#include "ui_option_dialog.h"

#include <QButtonGroup>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QIntValidator>
#include <QScreen>
#include <QScrollBar>
#include <QRadioButton>
#include <QScrollArea>

#include <algorithm>
#include <optional>
#include <tuple>
#include <utility>

namespace tavelo::app {
namespace {

// A group with nothing checked counts as index 0, so the result is never negative.
int checked_index(const QButtonGroup *group) {
  return group->checkedId() < 0 ? 0 : group->checkedId();
}

// An index with no button falls back to the first button; a stored 7 in a group of 5 checks button
// 0. A group with no buttons stays unchanged.
void check_index(QButtonGroup *group, int index) {
  QAbstractButton *button = group->button(index);
  if (!button) button = group->button(0);
  if (button) button->setChecked(true);
}

// A group that widens a classic list keeps the classic items at their
// indexes and gives the wider ones the ids after them. The checked item's
// classic index, or its caption when it is one of the wider ones.
std::pair<int, QString> classic_or_wide(const QButtonGroup *group, size_t classic_count) {
  // With 4 classic items, id 2 gives {2, ""} and id 5 gives {0, caption of button 5}, so the
  // classic index drops to 0 whenever a wider item is checked.
  const int id = checked_index(group);
  if (id < static_cast<int>(classic_count)) return {id, {}};
  return {0, group->button(id)->text()};
}

// Checks the wider item with this caption, else the classic index.
void check_classic_or_wide(QButtonGroup *group, int classic_index, const QString &wide) {
  // A non-empty caption takes precedence over the index. When no button carries it, the classic
  // index is used, so a stored value that is no longer offered still lands on a valid item.
  if (!wide.isEmpty())
    for (QAbstractButton *button : group->buttons())
      if (button->text() == wide) return button->setChecked(true);
  check_index(group, classic_index);
}

} // namespace

OptionDialog::OptionDialog(QWidget *parent)
    : QDialog(parent), ui_(std::make_unique<Ui::TfrmOption>()) {
  ui_->setupUi(this);
  // The customize hint with only these flags gives a title bar whose sole button is close.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  // The groups must exist before the formats_ connection and format_changed() below, which both
  // read formats_.
  make_groups();
  link_check(ui_->chkAudioVolume, {ui_->edtAudioVolume});
  link_check(ui_->chkVideoBitRate, {ui_->edtVideoBitRate});
  link_check(ui_->chkAudioBitRate, {ui_->edtAudioBitRate});
  link_check(ui_->chkOutputFolder, {ui_->edtOutputFolder, ui_->btnBrowseFolder});
  // Numbers only, within what the presets take.
  const std::pair<QLineEdit *, QIntValidator *> numbers[] = {
      {ui_->edtAudioVolume, new QIntValidator(0, 65536, this)},
      {ui_->edtVideoBitRate, new QIntValidator(1, 2147483, this)},
      {ui_->edtAudioBitRate, new QIntValidator(1, 2147483, this)},
  };
  for (const auto &[edit, validator] : numbers)
    edit->setValidator(validator);
  // Starts with an empty range; format_changed() sets the real one before the dialog is shown.
  quality_range_ = new QIntValidator(0, 0, this);
  ui_->edtQuality->setValidator(quality_range_);
  // idToggled fires for the button going off and for the one going on. Reacting only to the one
  // going on runs format_changed once per switch.
  connect(formats_, &QButtonGroup::idToggled, this, [this](int, bool on) {
    if (on) format_changed();
  });
  // Runs once so the quality field and the subtitles group match the format checked at start.
  format_changed();
  connect(ui_->btnOk, &QPushButton::clicked, this, &QDialog::accept);
  connect(ui_->btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(ui_->btnBrowseFolder, &QToolButton::clicked, this, &OptionDialog::browse_folder);
  // These are defaults for the replaceable hooks; tests assign their own after construction.
  mount_table = read_mount_table;
  choose_folder = [this](const QString &start) {
    return QFileDialog::getExistingDirectory(this, tr("Output Folder"), start);
  };
}

OptionDialog::~OptionDialog() = default;

QButtonGroup *OptionDialog::make_group(const QString &prefix, int count) {
  auto *group = new QButtonGroup(this);
  for (int i = 0; i < count; ++i) {
    // Buttons are looked up by object name (rdoFormats0, rdoFormats1 and so on), and each id is
    // that suffix. A missing name leaves a gap instead of shifting the later ids.
    auto *button = findChild<QRadioButton *>(prefix + QString::number(i));
    if (button) group->addButton(button, i);
  }
  return group;
}

void OptionDialog::make_groups() {
  auto count = [](const std::vector<std::string> &captions) {
    return static_cast<int>(captions.size());
  };
  formats_ = make_group(QStringLiteral("rdoFormats"), count(presets::all_format_captions()));
  norm_ = make_group(QStringLiteral("rdoNorm"), count(presets::norm_captions()));
  channels_ = make_group(QStringLiteral("rdoAudioChannels"), count(presets::channel_captions()));
  // Rates use the wide caption lists, so the group covers the classic items and the extra ones
  // numbered after them.
  sample_rate_ =
      make_group(QStringLiteral("rdoAudioSampleRate"), count(presets::wide_sample_rate_captions()));
  frame_rate_ =
      make_group(QStringLiteral("rdoFrameRate"), count(presets::wide_frame_rate_captions()));
  loudness_ = make_group(QStringLiteral("rdoLoudness"), count(presets::loudness_captions()));
  subtitles_ = make_group(QStringLiteral("rdoSubtitles"), count(presets::subtitle_captions()));
  aspect_ = make_group(QStringLiteral("rdoAspectRatio"), count(presets::aspect_captions()));
  audio_codec_ =
      make_group(QStringLiteral("rdoAudioCodec"), count(presets::audio_encoder_captions()));
  video_codec_ =
      make_group(QStringLiteral("rdoVideoCodec"), count(presets::video_encoder_captions()));
}

// A box enables its controls exactly while it is checked.
void OptionDialog::link_check(QCheckBox *check, std::initializer_list<QWidget *> controls) {
  // Copies the list, because the lambda outlives this call and the initializer_list's storage does
  // not.
  std::vector<QWidget *> targets(controls);
  auto apply = [targets](bool on) {
    for (QWidget *control : targets)
      control->setEnabled(on);
  };
  connect(check, &QCheckBox::toggled, this, apply);
  // Applies the current state once, since toggled fires only on changes.
  apply(check->isChecked());
}

presets::Format OptionDialog::format() const {
  const int id = formats_->checkedId();
  // With no format checked, the default format of a default-constructed OutputChoices is used.
  return id < 0 ? presets::OutputChoices{}.format : static_cast<presets::Format>(id);
}

// The quality field is open for the formats that encode at a fixed quality,
// within their scale; empty leaves the format's own. Subtitles are a choice
// of today's formats only.
void OptionDialog::format_changed() {
  const presets::Format chosen = format();
  const std::optional<presets::QualityScale> scale = presets::QualityOf(chosen);
  ui_->edtQuality->setEnabled(scale.has_value());
  ui_->grpSubtitles->setEnabled(presets::IsTodayFormat(chosen));
  if (!scale) {
    ui_->edtQuality->setPlaceholderText({});
    ui_->edtQuality->setToolTip({});
    return;
  }
  // With low 18, high 51 and preset 23, the validator takes 18 to 51, the empty field shows 23,
  // and the tooltip reads "18 (best) to 51 (smallest), empty: 23".
  quality_range_->setRange(scale->low, scale->high);
  ui_->edtQuality->setPlaceholderText(QString::number(scale->preset));
  ui_->edtQuality->setToolTip(tr("%1 (best) to %2 (smallest), empty: %3")
                                  .arg(scale->low)
                                  .arg(scale->high)
                                  .arg(scale->preset));
}

int OptionDialog::quality() const {
  const QLineEdit *edit = ui_->edtQuality;
  // Returns -1 when the field is off, empty or out of range. Text from set_choices bypasses the
  // validator, and a format switch can leave earlier text outside the new range.
  if (!edit->isEnabled() || edit->text().isEmpty() || !edit->hasAcceptableInput()) return -1;
  return edit->text().toInt();
}

void OptionDialog::SetProbe(const TCustomAVProbe &probe) { SetSource(presets::SourceOf(probe)); }

void OptionDialog::SetSource(presets::SourceFile source) { source_ = std::move(source); }

presets::OutputChoices OptionDialog::choices() const {
  presets::OutputChoices c;
  c.format = format();
  c.norm = checked_index(norm_);
  c.audio_channels = checked_index(channels_);
  QString wide;
  std::tie(c.sample_rate, wide) =
      classic_or_wide(sample_rate_, presets::sample_rate_captions().size());
  c.sample_rate_hz = wide.toInt(); // 0 when empty
  c.adjust_volume = ui_->chkAudioVolume->isChecked();
  c.volume_text = ui_->edtAudioVolume->text().toStdString();
  // currentIndex is -1 when nothing is selected; that is stored as 0.
  c.frame_size = std::max(ui_->cboFrameSize->currentIndex(), 0);
  std::tie(c.frame_rate, wide) =
      classic_or_wide(frame_rate_, presets::frame_rate_captions().size());
  // Empty when a classic frame rate is checked; frame_rate then holds its index.
  c.frame_rate_text = wide.toStdString();
  c.aspect = checked_index(aspect_);
  c.set_video_bit_rate = ui_->chkVideoBitRate->isChecked();
  c.video_bit_rate_text = ui_->edtVideoBitRate->text().toStdString();
  c.set_audio_bit_rate = ui_->chkAudioBitRate->isChecked();
  c.audio_bit_rate_text = ui_->edtAudioBitRate->text().toStdString();
  c.audio_encoder = checked_index(audio_codec_);
  c.video_encoder = checked_index(video_codec_);
  c.quality = quality();
  c.subtitles = static_cast<presets::SubtitleChoice>(checked_index(subtitles_));
  c.loudness = static_cast<presets::LoudnessChoice>(checked_index(loudness_));
  return c;
}

void OptionDialog::set_choices(const presets::OutputChoices &c) {
  check_index(formats_, static_cast<int>(c.format));
  check_index(norm_, c.norm);
  check_index(channels_, c.audio_channels);
  check_classic_or_wide(sample_rate_, c.sample_rate,
                        c.sample_rate_hz > 0 ? QString::number(c.sample_rate_hz) : QString());
  ui_->chkAudioVolume->setChecked(c.adjust_volume);
  ui_->edtAudioVolume->setText(QString::fromStdString(c.volume_text));
  ui_->cboFrameSize->setCurrentIndex(c.frame_size);
  check_classic_or_wide(frame_rate_, c.frame_rate, QString::fromStdString(c.frame_rate_text));
  check_index(aspect_, c.aspect);
  ui_->chkVideoBitRate->setChecked(c.set_video_bit_rate);
  ui_->edtVideoBitRate->setText(QString::fromStdString(c.video_bit_rate_text));
  ui_->chkAudioBitRate->setChecked(c.set_audio_bit_rate);
  ui_->edtAudioBitRate->setText(QString::fromStdString(c.audio_bit_rate_text));
  check_index(audio_codec_, c.audio_encoder);
  check_index(video_codec_, c.video_encoder);
  // -1 is shown as an empty field, which quality() reads back as -1.
  ui_->edtQuality->setText(c.quality < 0 ? QString() : QString::number(c.quality));
  check_index(subtitles_, static_cast<int>(c.subtitles));
  check_index(loudness_, static_cast<int>(c.loudness));
}

QString OptionDialog::output_folder() const {
  // An unchecked box means the input's own folder, whatever text the edit still holds.
  if (!ui_->chkOutputFolder->isChecked()) return {};
  return ui_->edtOutputFolder->text().trimmed();
}

void OptionDialog::set_output_folder(const QString &folder) {
  // The box is checked exactly when a folder is given, so an empty string selects the input's
  // folder.
  ui_->chkOutputFolder->setChecked(!folder.isEmpty());
  ui_->edtOutputFolder->setText(folder);
}

QString OptionDialog::target_folder(const QString &input_file) const {
  const QString chosen = output_folder();
  return chosen.isEmpty() ? folder_of(input_file) : chosen;
}

void OptionDialog::BuildOutputOptions(TOutputOptions &options) const {
  presets::OutputNaming naming;
  // The chosen folder is made absolute before it goes into the naming. With none chosen,
  // naming.folder keeps its default.
  if (const QString chosen = output_folder(); !chosen.isEmpty())
    naming.folder = QFileInfo(chosen).absoluteFilePath().toStdString();
  presets::BuildOutputOptions(choices(), source_, options, naming);
}

void OptionDialog::BuildInputOptions(TInputOptions &options) const {
  presets::BuildInputOptions(choices(), source_, options);
}

std::string OptionDialog::FormatName() const { return presets::FormatName(choices()); }

QString OptionDialog::folder_problem(const QString &input_file) const {
  const QString chosen = output_folder();
  if (chosen.isEmpty()) {
    // With no folder chosen, the input's folder must not be on an optical disc and must be
    // writable. Without a mount_table hook an empty table is passed.
    if (is_on_optical_disc(input_file, mount_table ? mount_table() : QString()))
      return tr("Input folder is located in CD-ROM, please select output folder.");
    if (!is_writable_folder(folder_of(input_file)))
      return tr("Input folder is not writable, please select output folder.");
    return {};
  }
  // A chosen folder is checked only for writability, not for the optical-disc rule.
  if (!is_writable_folder(chosen))
    return tr("Output folder \"%1\" is not a writable folder, please select output folder.")
        .arg(chosen);
  return {};
}

// A chosen folder that does not exist yet is made when the user agrees;
// false when it is not there afterwards.
bool OptionDialog::create_missing_folder() {
  const QString chosen = output_folder();
  // Nothing to do when no folder is chosen or it already exists; the writability check comes later
  // in folder_problem.
  if (chosen.isEmpty() || QFileInfo::exists(chosen)) return true;
  if (!ask_question(this, tr("Output folder \"%1\" does not exist. Create it?").arg(chosen)))
    return false;
  // mkpath also creates any missing parent folders.
  if (QDir().mkpath(chosen)) return true;
  // The box waits, so the user has read the failure before focus moves to the folder edit.
  show_message(this, QMessageBox::Warning,
               tr("Output folder \"%1\" cannot be created.").arg(chosen), true);
  return false;
}

bool OptionDialog::accept_allowed() {
  // Creation comes first, so folder_problem then tests a folder that actually exists.
  if (!create_missing_folder()) {
    ui_->edtOutputFolder->setFocus();
    return false;
  }
  const QString problem = folder_problem(QString::fromStdString(source_.file_name));
  if (problem.isEmpty()) return true;
  show_message(this, QMessageBox::Information, problem, true);
  // Checks the folder box, which enables the edit and the browse button, because only choosing
  // another folder can solve a problem with the input's own.
  ui_->chkOutputFolder->setChecked(true);
  ui_->edtOutputFolder->setFocus();
  return false;
}

void OptionDialog::done(int result) {
  // Only OK is checked; Cancel and closing the window go straight through.
  if (result == QDialog::Accepted && !accept_allowed()) return;
  QDialog::done(result);
}

void OptionDialog::fit_to_screen(const QRect &available) {
  QWidget *contents = ui_->optionsContents;
  QScrollArea *scroll = ui_->scrollOptions;
  // Reserves the vertical scroll bar's width, so the bar does not cover the choices when they
  // scroll.
  const int bar = scroll->verticalScrollBar()->sizeHint().width();
  // What the dialog needs besides the choices: margins, OK and Cancel, and
  // room for the window's frame and title.
  const QMargins margins = layout()->contentsMargins();
  const int rest =
      margins.top() + margins.bottom() + layout()->spacing() + ui_->btnOk->sizeHint().height() + 48;
  // Contents 900 high on an area 768 high with rest 110 give a scroll area 658 high. Very small
  // areas are floored at 80 below.
  const int height = std::min(contents->sizeHint().height(), available.height() - rest);
  scroll->setMinimumSize(contents->sizeHint().width() + bar, std::max(height, 80));
  // Activating the layout first makes minimumSizeHint reflect the new minimum before the resize.
  layout()->activate();
  resize(minimumSizeHint());
}

void OptionDialog::showEvent(QShowEvent *event) {
  // Refitted on each show, to the screen the dialog is on at that moment.
  if (const QScreen *screen = this->screen()) fit_to_screen(screen->availableGeometry());
  QDialog::showEvent(event);
  // Focus goes to the checked format only while it is enabled, since a disabled button cannot take
  // focus.
  if (QAbstractButton *format = formats_->checkedButton(); format && format->isEnabled())
    format->setFocus();
}

void OptionDialog::browse_folder() {
  QString start = output_folder();
  // Without a chosen folder, the picker opens in the input file's folder.
  if (start.isEmpty()) start = folder_of(QString::fromStdString(source_.file_name));
  // A missing picker behaves like a cancel and leaves the edit untouched.
  const QString folder = choose_folder ? choose_folder(start) : QString();
  if (!folder.isEmpty()) ui_->edtOutputFolder->setText(QDir::toNativeSeparators(folder));
}

} // namespace tavelo::app
