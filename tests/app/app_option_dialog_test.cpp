// The output options dialog: its captions, defaults and enabling rules, the
// records it builds through the presets module, and the folder rules that
// keep it open.
#include "app_test_support.h"
#include "option_dialog.h"
#include "ui_option_dialog.h"

#include <QApplication>
#include <QButtonGroup>
#include <QRadioButton>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

using namespace tavelo;
using namespace tavelo::app;

namespace {

// Collects the captions of the buttons named prefix0, prefix1 and so on, in that order. The loop
// has no end test of its own: it returns at the first number with no button, so a gap in the
// numbering ends the list there.
QStringList radio_captions(OptionDialog &dialog, const QString &prefix) {
  QStringList captions;
  for (int i = 0;; ++i) {
    auto *button = dialog.findChild<QRadioButton *>(prefix + QString::number(i));
    if (!button) return captions;
    captions << button->text();
  }
}

// Converts in order, so list comparisons against it also check the order of the preset items.
QStringList qt_list(const std::vector<std::string> &items) {
  QStringList list;
  for (const std::string &item : items)
    list << QString::fromStdString(item);
  return list;
}

// Any radio button whose object name starts with prefix is searched, in findChildren order, and
// the first checked one's caption is returned. If none is checked, the result is an empty string.
QString checked_caption(OptionDialog &dialog, const QString &prefix) {
  for (auto *button : dialog.findChildren<QRadioButton *>())
    if (button->objectName().startsWith(prefix) && button->isChecked()) return button->text();
  return {};
}

// Compares OutputChoices field by field. Only the fields named here take part, so a field missing
// from this list never makes two records differ.
bool same_choices(const presets::OutputChoices &a, const presets::OutputChoices &b) {
  return a.format == b.format && a.norm == b.norm && a.audio_channels == b.audio_channels &&
         a.sample_rate == b.sample_rate && a.adjust_volume == b.adjust_volume &&
         a.volume_text == b.volume_text && a.frame_size == b.frame_size &&
         a.frame_rate == b.frame_rate && a.aspect == b.aspect &&
         a.set_video_bit_rate == b.set_video_bit_rate &&
         a.video_bit_rate_text == b.video_bit_rate_text &&
         a.set_audio_bit_rate == b.set_audio_bit_rate &&
         a.audio_bit_rate_text == b.audio_bit_rate_text && a.audio_encoder == b.audio_encoder &&
         a.video_encoder == b.video_encoder && a.sample_rate_hz == b.sample_rate_hz &&
         a.frame_rate_text == b.frame_rate_text && a.custom_frame_size == b.custom_frame_size &&
         a.quality == b.quality && a.subtitles == b.subtitles && a.loudness == b.loudness;
}

// A mount table that puts folder on an optical disc.
QString disc_table(const QString &folder) {
  // Two lines in mount-table form: the root on ext4, and the given folder mounted read-only from
  // an iso9660 device. The folder text is put in as it is.
  return QStringLiteral("/dev/sda1 / ext4 rw 0 0\n/dev/sr0 %1 iso9660 ro 0 0\n").arg(folder);
}

} // namespace

// Each slot ending in _data fills the rows for the slot of the same name without that ending, and
// QTest runs that slot once per row.
class OptionDialogTest : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void captions_are_the_presets_choices_data() {
    // The buttons in id order hold the classic items at their indexes, the
    // wider ones after them; together they are the whole list.
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<QStringList>("classic");
    QTest::addColumn<QStringList>("expected");
    // Both lists are converted here, so each row states the presets call it stands for and no
    // captions are copied by hand.
    auto row = [](const char *name, const char *prefix, const std::vector<std::string> &classic,
                  const std::vector<std::string> &all) {
      QTest::newRow(name) << prefix << qt_list(classic) << qt_list(all);
    };
    row("formats", "rdoFormats", presets::format_captions(), presets::all_format_captions());
    // Where classic and all are the same list, the two checks together require exactly that list
    // in exactly that order.
    row("norm", "rdoNorm", presets::norm_captions(), presets::norm_captions());
    row("channels", "rdoAudioChannels", presets::channel_captions(), presets::channel_captions());
    row("sample rate", "rdoAudioSampleRate", presets::sample_rate_captions(),
        presets::wide_sample_rate_captions());
    row("frame rate", "rdoFrameRate", presets::frame_rate_captions(),
        presets::wide_frame_rate_captions());
    row("aspect", "rdoAspectRatio", presets::aspect_captions(), presets::aspect_captions());
    row("audio encoder", "rdoAudioCodec", presets::audio_encoder_captions(),
        presets::audio_encoder_captions());
    row("video encoder", "rdoVideoCodec", presets::video_encoder_captions(),
        presets::video_encoder_captions());
    row("loudness", "rdoLoudness", presets::loudness_captions(), presets::loudness_captions());
    row("subtitles", "rdoSubtitles", presets::subtitle_captions(), presets::subtitle_captions());
  }
  // Checks the button captions in two steps against the presets lists for one group.
  void captions_are_the_presets_choices() {
    QFETCH(QString, prefix);
    QFETCH(QStringList, classic);
    QFETCH(QStringList, expected);
    OptionDialog dialog;
    QStringList captions = radio_captions(dialog, prefix);
    // The leading buttons must be the classic captions in their exact order. For example, with
    // classic {A, B} and all {A, B, C, D}, buttons A, B, D, C pass, while A, C, B, D fail here.
    QCOMPARE(captions.mid(0, classic.size()), classic);
    // Sorting both sides lets the wider captions after the classic ones come in any order, but the
    // whole set must still match, including how many times each caption occurs.
    captions.sort();
    expected.sort();
    QCOMPARE(captions, expected);
  }

  void frame_sizes_are_the_presets_items() {
    OptionDialog dialog;
    QStringList items;
    // The combo's items are read one by one by index, because the check is about their order as
    // well as their texts.
    for (int i = 0; i < dialog.ui().cboFrameSize->count(); ++i)
      items << dialog.ui().cboFrameSize->itemText(i);
    QCOMPARE(items, qt_list(presets::frame_size_items()));
    QCOMPARE(items.first(), QStringLiteral("Auto - Original"));
    QCOMPARE(items.last(), QStringLiteral("1920x1080 - hd1080"));
  }

  void group_titles_and_buttons() {
    OptionDialog dialog;
    Ui::TfrmOption &ui = dialog.ui();
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Output Options"));
    // Pairs each group box with the title it must show, so a single loop checks them all.
    const std::pair<QGroupBox *, const char *> groups[] = {
        {ui.grpFormats, "Output Formats"},
        {ui.grpNorm, "Norm(VCD/SVCD/DVD)"},
        {ui.grpAudioChannels, "Audio Channel"},
        {ui.grpAudioSampleRate, "Audio Sample Rate (Hz)"},
        {ui.grpAudioVolume, "Audio Volume"},
        {ui.grpFrameSize, "Video Frame Size"},
        {ui.grpFrameRate, "Video Frame Rate (FPS)"},
        {ui.grpAspectRatio, "Aspect Ratio"},
        {ui.grpBitRate, "Bit Rate (Kbps)"},
        {ui.grpAudioCodec, "Audio Encoder"},
        {ui.grpVideoCodec, "Video Encoder"},
        {ui.grpOutputFolder, "Output Folder"}};
    for (const auto &[group, title] : groups)
      QCOMPARE(group->title(), QString::fromLatin1(title));
    QCOMPARE(ui.btnOk->text(), QStringLiteral("OK"));
    // As the default button, OK is the one that Enter presses.
    QVERIFY(ui.btnOk->isDefault());
    QCOMPARE(ui.btnCancel->text(), QStringLiteral("Cancel"));
    QCOMPARE(ui.chkAudioVolume->text(), QStringLiteral("Adjust Volume"));
    QCOMPARE(ui.chkVideoBitRate->text(), QStringLiteral("Video Bit Rate"));
    QCOMPARE(ui.chkAudioBitRate->text(), QStringLiteral("Audio Bit Rate"));
  }

  void defaults() {
    OptionDialog dialog;
    Ui::TfrmOption &ui = dialog.ui();
    // A dialog that has just been made must report exactly the choices of a default-constructed
    // record.
    QVERIFY(same_choices(dialog.choices(), presets::OutputChoices{}));
    QCOMPARE(checked_caption(dialog, "rdoFormats"), QStringLiteral("iPod"));
    for (const char *prefix : {"rdoNorm", "rdoAudioChannels", "rdoAudioSampleRate", "rdoFrameRate",
                               "rdoAspectRatio", "rdoAudioCodec", "rdoVideoCodec"})
      QCOMPARE(checked_caption(dialog, prefix), QStringLiteral("Auto"));
    QCOMPARE(ui.cboFrameSize->currentText(), QStringLiteral("Auto - Original"));
    QCOMPARE(ui.edtAudioVolume->text(), QStringLiteral("256"));
    QCOMPARE(ui.edtAudioVolume->toolTip(), QStringLiteral("256=normal"));
    QCOMPARE(ui.edtVideoBitRate->text(), QStringLiteral("200"));
    QCOMPARE(ui.edtAudioBitRate->text(), QStringLiteral("64"));
    // The casts give the initializer list one element type, QWidget *. Without them, the different
    // widget pointer types could not form one list.
    for (QWidget *off :
         {static_cast<QWidget *>(ui.edtAudioVolume), static_cast<QWidget *>(ui.edtVideoBitRate),
          static_cast<QWidget *>(ui.edtAudioBitRate), static_cast<QWidget *>(ui.edtOutputFolder),
          static_cast<QWidget *>(ui.btnBrowseFolder)})
      QVERIFY2(!off->isEnabled(), qPrintable(off->objectName()));
    QVERIFY(dialog.output_folder().isEmpty());
    // The format name is the lower-case name used in output file names, as the iPod case in
    // records_come_from_the_presets_module shows.
    QCOMPARE(dialog.FormatName(), std::string("ipod"));
  }

  // Each box enables its controls exactly while it is checked.
  void boxes_enable_their_controls_data() {
    QTest::addColumn<QString>("box");
    QTest::addColumn<QStringList>("controls");
    // Each row pairs a check box with the controls it alone switches.
    QTest::newRow("volume") << "chkAudioVolume" << QStringList{"edtAudioVolume"};
    QTest::newRow("video bit rate") << "chkVideoBitRate" << QStringList{"edtVideoBitRate"};
    QTest::newRow("audio bit rate") << "chkAudioBitRate" << QStringList{"edtAudioBitRate"};
    QTest::newRow("output folder")
        << "chkOutputFolder" << QStringList{"edtOutputFolder", "btnBrowseFolder"};
  }
  void boxes_enable_their_controls() {
    QFETCH(QString, box);
    QFETCH(QStringList, controls);
    OptionDialog dialog;
    auto *check = dialog.findChild<QCheckBox *>(box);
    QVERIFY(check);
    QStringList all_controls{"edtAudioVolume", "edtVideoBitRate", "edtAudioBitRate",
                             "edtOutputFolder", "btnBrowseFolder"};
    // Every box starts unchecked, so the first click checks it. The third click checks again that
    // controls come back after being turned off.
    for (bool on : {true, false, true}) {
      check->click();
      QCOMPARE(check->isChecked(), on);
      for (const QString &name : all_controls) {
        auto *control = dialog.findChild<QWidget *>(name);
        // Every one of the five controls is checked on every click. A control must be enabled only
        // when it belongs to this box and the box is on, so a box that switched another box's
        // controls would fail.
        QCOMPARE(control->isEnabled(), controls.contains(name) && on);
      }
    }
  }

  void choices_follow_the_controls() {
    OptionDialog dialog;
    Ui::TfrmOption &ui = dialog.ui();
    // Buttons are found by their numbered names. The numbers match the indexes that choices()
    // reports, as norm 2 and sample rate 4 below show.
    dialog.findChild<QRadioButton *>("rdoFormats2")->click(); // DVD
    dialog.findChild<QRadioButton *>("rdoNorm2")->click();    // NTSC
    dialog.findChild<QRadioButton *>("rdoAudioSampleRate4")->click();
    ui.chkVideoBitRate->click();
    ui.edtVideoBitRate->setText("1500");
    // The frame size is reported as the combo index, not as the item's text.
    ui.cboFrameSize->setCurrentIndex(3);
    const presets::OutputChoices c = dialog.choices();
    QCOMPARE(c.format, presets::Format::DVD);
    QCOMPARE(c.norm, 2);
    QCOMPARE(c.sample_rate, 4);
    QVERIFY(c.set_video_bit_rate);
    QCOMPARE(c.video_bit_rate_text, std::string("1500"));
    QCOMPARE(c.frame_size, 3);
    QCOMPARE(dialog.FormatName(), std::string("dvd"));

    presets::OutputChoices other;
    other.format = presets::Format::FLV;
    other.audio_channels = 1;
    other.adjust_volume = true;
    other.volume_text = "512";
    other.aspect = 2;
    other.audio_encoder = 4;
    other.video_encoder = 3;
    other.set_audio_bit_rate = true;
    other.audio_bit_rate_text = "128";
    // set_choices must set every control so that choices() gives the same record back. It must
    // also apply the enabling rules: the volume edit turns on because adjust_volume is true.
    dialog.set_choices(other);
    QVERIFY(same_choices(dialog.choices(), other));
    QCOMPARE(checked_caption(dialog, "rdoFormats"), QStringLiteral("FLV"));
    QVERIFY(ui.edtAudioVolume->isEnabled());
  }

  // A today's format with loudness, quality and the wider rates: the quality
  // field opens with the format's scale and the dialog's choices carry all
  // of it into the records.
  void todays_format_with_loudness_and_quality() {
    OptionDialog dialog;
    Ui::TfrmOption &ui = dialog.ui();
    // The dialog is shown before keys are typed into its quality field.
    dialog.show();
    QVERIFY(!ui.edtQuality->isEnabled()); // iPod sets bit rates
    // The subtitle group is off for the default iPod format as well as the quality field.
    QVERIFY(!ui.grpSubtitles->isEnabled());
    auto click = [&](const char *name) { dialog.findChild<QRadioButton *>(name)->click(); };
    click("rdoFormats24"); // MP4 H.264
    QCOMPARE(checked_caption(dialog, "rdoFormats"), QStringLiteral("MP4 H.264"));
    QVERIFY(ui.edtQuality->isEnabled());
    QVERIFY(ui.grpSubtitles->isEnabled());
    // QualityOf gives the format's quality scale, and that scale's preset value is shown as the
    // empty field's placeholder.
    const auto scale = presets::QualityOf(presets::Format::MP4H264);
    QCOMPARE(ui.edtQuality->placeholderText(), QString::number(scale->preset));
    QCOMPARE(dialog.choices().quality, -1); // empty: the format's own
    // The field keeps only digits, so the x is dropped and the text becomes "20".
    QTest::keyClicks(ui.edtQuality, "2x0");
    QCOMPARE(ui.edtQuality->text(), QStringLiteral("20"));
    click("rdoLoudness1");
    click("rdoSubtitles1");
    // The wider rates are stored as plain values, sample_rate_hz 48000 and frame_rate_text
    // "29.97". The classic index fields stay at their defaults.
    click("rdoAudioSampleRate6"); // 48000
    click("rdoFrameRate7");       // 29.97
    // Starting from a default record means every field not set below must still be at its default
    // value.
    presets::OutputChoices expected;
    expected.format = presets::Format::MP4H264;
    expected.quality = 20;
    expected.loudness = presets::LoudnessChoice::EBU;
    expected.subtitles = presets::SubtitleChoice::None;
    expected.sample_rate_hz = 48000;
    expected.frame_rate_text = "29.97";
    const presets::OutputChoices c = dialog.choices();
    QVERIFY(same_choices(c, expected));
    QCOMPARE(dialog.FormatName(), std::string("h264"));
    // The output name is built from this source path.
    dialog.SetSource({"/v/clip.avi", ""});
    TOutputOptions output;
    dialog.BuildOutputOptions(output);
    // The name is the source's folder and base name, then "_(new)_", the format name and the
    // format's extension: /v/clip.avi with h264 gives /v/clip_(new)_h264.mp4.
    QCOMPARE(output.FileName, std::string("/v/clip_(new)_h264.mp4"));
    // Choosing SubtitleChoice::None leads to DisableSubtitle in the output record.
    QVERIFY(output.DisableSubtitle);

    // Back to a classic format: no quality, and the dialog shows given
    // choices as they were made.
    click("rdoFormats9"); // MP4
    QVERIFY(!ui.edtQuality->isEnabled());
    // The 20 typed earlier is not reported once the format has no quality scale.
    QCOMPARE(dialog.choices().quality, -1);
    expected.format = presets::Format::MKVAV1;
    expected.quality = 40;
    expected.loudness = presets::LoudnessChoice::Streaming;
    expected.subtitles = presets::SubtitleChoice::Keep;
    // A zero Hz value together with sample_rate index 2 means the classic index is the choice in
    // effect. The round trip must keep both exactly as they were given.
    expected.sample_rate_hz = 0;
    expected.sample_rate = 2;
    expected.frame_rate_text = "59.94";
    dialog.set_choices(expected);
    QVERIFY(same_choices(dialog.choices(), expected));
    // Shows that set_choices checks the button for a loudness choice, not only that it stores the
    // value.
    QCOMPARE(checked_caption(dialog, "rdoLoudness"), QStringLiteral("Streaming (-14 LUFS)"));
    QCOMPARE(checked_caption(dialog, "rdoFrameRate"), QStringLiteral("59.94"));
  }

  void records_come_from_the_presets_module() {
    OptionDialog dialog;
    // The source must be set before building records, because the file names come from it.
    dialog.SetSource({"/v/clip.avi", ""});
    TOutputOptions output;
    TInputOptions input;
    // Both records come from the default choices, so the values below are the iPod preset's.
    dialog.BuildOutputOptions(output);
    dialog.BuildInputOptions(input);
    QCOMPARE(output.FileName, std::string("/v/clip_(new)_ipod.mp4"));
    QCOMPARE(output.VideoCodec, std::string("mpeg4"));
    QCOMPARE(output.FrameSize, std::string("320x240"));
    QVERIFY(output.DisableSubtitle);
    QCOMPARE(output.Timestamp, 0.0);
    QCOMPARE(input.FileName, std::string("/v/clip.avi"));
    // The default format adds no extra input options.
    QCOMPARE(input.ExtOptions, std::string());

    dialog.findChild<QRadioButton *>("rdoFormats21")->click(); // MP3
    // With an output folder set, the new file goes there instead of next to the source.
    dialog.set_output_folder("/out/music");
    // Assigning a fresh record and then passing it means nothing from the first build can carry
    // over into the second.
    dialog.BuildOutputOptions(output = TOutputOptions());
    dialog.BuildInputOptions(input = TInputOptions());
    // The MP3 name has no "_" + format-name part, unlike the iPod and H.264 names.
    QCOMPARE(output.FileName, std::string("/out/music/clip_(new).mp3"));
    // Audio-only output puts vn=1 into the input options.
    QCOMPARE(input.ExtOptions, std::string("vn=1"));
  }

  void output_name_skips_taken_names() {
    QTemporaryDir dir;
    // Two names already taken in the temporary folder. Each QFile is closed when it goes out of
    // scope at the end of its pass.
    for (const char *taken : {"clip_(new).avi", "clip_(new_1).avi"}) {
      QFile file(dir.filePath(taken));
      // Opening for writing creates the empty file that occupies the name.
      QVERIFY(file.open(QIODevice::WriteOnly));
    }
    OptionDialog dialog;
    dialog.findChild<QRadioButton *>("rdoFormats4")->click(); // AVI
    dialog.SetSource({dir.filePath("clip.avi").toStdString(), ""});
    TOutputOptions output;
    dialog.BuildOutputOptions(output);
    // Since clip_(new).avi and clip_(new_1).avi exist, the counter moves on to the first free
    // name, clip_(new_2).avi.
    QCOMPARE(QString::fromStdString(output.FileName), dir.filePath("clip_(new_2).avi"));
  }

  // OK is refused, with one message, while the output cannot be written where
  // the choices put it; Cancel always closes.
  void folder_rules_data() {
    QTest::addColumn<bool>("on_disc");
    // An empty value means the source sits in a temporary folder.
    QTest::addColumn<QString>("input_folder");  // "" = a temporary one
    // An empty value means no output folder is set.
    QTest::addColumn<QString>("output_folder"); // "" = none chosen, "tmp" = a temporary one
    // An empty value means OK must close the dialog with no message.
    QTest::addColumn<QString>("message");       // "" = accepted
    QTest::newRow("writable input folder") << false << ""
                                           << ""
                                           << "";
    QTest::newRow("input on a CD-ROM")
        << true << ""
        << ""
        << "Input folder is located in CD-ROM, please select output folder.";
    // Choosing a writable output folder overrides the optical-disc refusal.
    QTest::newRow("input on a CD-ROM, folder chosen") << true << ""
                                                      << "tmp"
                                                      << "";
    QTest::newRow("input folder missing")
        << false << "/nonexistent-tavelo-folder"
        << ""
        << "Input folder is not writable, please select output folder.";
    // /dev/null exists but is not a folder, so it is refused, and the message quotes the path.
    QTest::newRow("chosen folder is a file")
        << false << ""
        << "/dev/null"
        << "Output folder \"/dev/null\" is not a writable folder, please select output folder.";
  }
  void folder_rules() {
    QFETCH(bool, on_disc);
    QFETCH(QString, input_folder);
    QFETCH(QString, output_folder);
    QFETCH(QString, message);
    // Both temporary folders are made for every row. Only the rows that use them read their paths.
    QTemporaryDir input_dir, output_dir;
    const QString folder = input_folder.isEmpty() ? input_dir.path() : input_folder;
    // The recorder is made before the dialog. The checks below read what the dialog showed and
    // asked from its messages list.
    apptest::MessageRecorder recorder;
    OptionDialog dialog;
    // The mount-table hook is replaced, so whether the source counts as on a disc depends only on
    // on_disc and not on the machine's real mounts.
    dialog.mount_table = [&] { return on_disc ? disc_table(folder) : QString(); };
    dialog.SetSource({(folder + "/movie.avi").toStdString(), ""});
    // "tmp" picks the temporary output folder. Any other value, including empty, is passed on as
    // it is.
    dialog.set_output_folder(output_folder == "tmp" ? output_dir.path() : output_folder);
    // open() shows the dialog and returns at once, unlike exec(), so the test can go on to press
    // OK.
    dialog.open();
    QVERIFY(dialog.isVisible());
    dialog.ui().btnOk->click();
    // Rows with no message expect OK to close the dialog as accepted, without showing anything.
    if (message.isEmpty()) {
      QVERIFY(recorder.messages.empty());
      QVERIFY(!dialog.isVisible());
      QCOMPARE(dialog.result(), int(QDialog::Accepted));
      return;
    }
    QCOMPARE(recorder.messages.size(), size_t(1));
    QCOMPARE(recorder.messages[0].icon, QMessageBox::Information);
    QCOMPARE(recorder.messages[0].text, message);
    QVERIFY(dialog.isVisible());
    // After a refusal the output-folder box is left checked, so the folder field is enabled and
    // ready for the user.
    QVERIFY(dialog.ui().chkOutputFolder->isChecked()); // ready for a folder
    dialog.ui().btnCancel->click();
    QVERIFY(!dialog.isVisible());
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    // Cancel adds no message of its own.
    QCOMPARE(recorder.messages.size(), size_t(1));
  }

  // A chosen folder that does not exist yet is made when the user says so;
  // otherwise the dialog stays open without another message.
  void a_missing_folder_is_created_when_asked() {
    QTemporaryDir input_dir, output_dir;
    // The folder is two levels below one that exists, so creating it must also create new/.
    const QString missing = output_dir.filePath("new/deeper");
    // The false pass runs first, so the folder cannot exist yet when that pass checks it.
    for (const bool answer : {false, true}) {
      apptest::MessageRecorder recorder;
      recorder.answer = answer;
      OptionDialog dialog;
      dialog.SetSource({input_dir.filePath("movie.avi").toStdString(), ""});
      dialog.set_output_folder(missing);
      dialog.open();
      dialog.ui().btnOk->click();
      // Each pass asks exactly one question, and it names the folder.
      QCOMPARE(recorder.questions.size(), 1);
      QVERIFY(recorder.questions[0].contains(missing));
      QVERIFY(recorder.messages.empty());
      // The folder exists afterwards only when the answer was yes.
      QCOMPARE(QFileInfo(missing).isDir(), answer);
      // With no as the answer, the dialog stays open.
      QCOMPARE(dialog.isVisible(), !answer);
    }
  }

  // Bit rates and volume take digits only.
  void numeric_fields_take_numbers_only() {
    OptionDialog dialog;
    dialog.show();
    for (QLineEdit *edit :
         {dialog.ui().edtVideoBitRate, dialog.ui().edtAudioBitRate, dialog.ui().edtAudioVolume}) {
      // These edits start disabled, and a disabled widget receives no key events, so they are
      // enabled first.
      edit->setEnabled(true);
      edit->clear();
      // Letters and the minus sign are dropped, leaving "123".
      QTest::keyClicks(edit, "1a2b-c3");
      QCOMPARE(edit->text(), QStringLiteral("123"));
      QVERIFY(edit->hasAcceptableInput());
    }
  }

  // Every choice shows on a 1366x768 screen; on a smaller one (a 1000-pixel
  // screen at scale 2) the choices scroll and OK stays on the screen.
  void fits_the_screen_data() {
    QTest::addColumn<int>("screen_height");
    QTest::addColumn<bool>("scrolls");
    QTest::newRow("1366x768") << 768 << false;
    // A screen 1000 pixels high at scale 2 gives 500 logical pixels, which is what this row
    // passes.
    QTest::newRow("scale 2 on 1000 pixels") << 500 << true;
  }
  void fits_the_screen() {
    QFETCH(int, screen_height);
    QFETCH(bool, scrolls);
    OptionDialog dialog;
    dialog.show();
    dialog.fit_to_screen(QRect(0, 0, 1366, screen_height));
    // Lets pending layout and resize events run before the sizes are measured.
    QCoreApplication::processEvents();
    // The dialog must leave at least 40 pixels of the screen's height free. The failure message
    // shows the height it got.
    QVERIFY2(dialog.height() <= screen_height - 40, qPrintable(QString::number(dialog.height())));
    QVERIFY2(dialog.width() <= 1366, qPrintable(QString::number(dialog.width())));
    const QScrollBar *bar = dialog.ui().scrollOptions->verticalScrollBar();
    // A scroll bar maximum above zero means the choices scroll.
    QCOMPARE(bar->maximum() > 0, scrolls);
    // Takes the bottom edge of OK in the dialog's coordinates. If it is no lower than the dialog's
    // height, the whole button is inside the dialog.
    const QPoint ok = dialog.ui().btnOk->mapTo(&dialog, QPoint(0, dialog.ui().btnOk->height()));
    QVERIFY(ok.y() <= dialog.height());
  }

  void browse_fills_the_folder() {
    OptionDialog dialog;
    QString asked_from;
    // The folder chooser is replaced, so the test records the folder it would start from and
    // supplies the answer without showing a file dialog.
    dialog.choose_folder = [&](const QString &start) {
      asked_from = start;
      return QStringLiteral("/srv/out");
    };
    dialog.SetSource({"/v/clip.avi", ""});
    // Checking the box first enables the browse button. A click on a disabled button does nothing.
    dialog.ui().chkOutputFolder->click();
    dialog.ui().btnBrowseFolder->click();
    // The chooser starts in the source's folder, given with its trailing slash.
    QCOMPARE(asked_from, QStringLiteral("/v/"));
    QCOMPARE(dialog.output_folder(), QStringLiteral("/srv/out"));
  }

  void shown_with_the_format_focused() {
    OptionDialog dialog;
    dialog.findChild<QRadioButton *>("rdoFormats9")->click(); // MP4
    // Focus is moved away, so the check below shows that opening the dialog itself moves focus.
    dialog.ui().cboFrameSize->setFocus();
    dialog.open();
    // Opening puts focus on the checked format button.
    QCOMPARE(dialog.focusWidget(), dialog.findChild<QRadioButton *>("rdoFormats9"));
    dialog.reject();
  }
};

// The macro provides main for this test class.
TAVELO_APP_TEST_MAIN(OptionDialogTest)
#include "app_option_dialog_test.moc"
