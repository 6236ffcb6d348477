/*
 * Runs the main window: its controls, tray icon, menu, hotkeys, recording buttons and status line.
 * The constructor builds the widgets and connections, and DoModal then runs OnInitDialog, which
 * loads the settings, fills the controls and starts the worker threads, before entering the event
 * loop. Those threads reach the widgets through windowThread_; status reports first pass through a
 * slot guarded by statusMutex_. Cancel, closing and stop signals all stop the recording and end in
 * EndDialog, which closes windowThread_ before it finishes the dialog.
 */
#include "app/echoplume_server_dlg.h"

#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QFontInfo>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <optional>

#include "app/about_dlg.h"
#include "app/browser_listen_dlg.h"
#include "app/command_line.h"
#include "app/console_window.h"
#include "app/dialog_builder.h"
#include "app/host_addresses.h"
#include "app/hotkeys/global_hotkeys.h"
#include "app/hotkeys/hotkey_platform.h"
#include "app/process_output.h"
#include "app/record_buttons.h"
#include "app/version_check.h"
#include "app/version_text.h"
#include "controls/color_static.h"
#include "controls/peak_meter_ctrl.h"
#include "controls/skin_button.h"
#include "resources/desktop/art.h"
#include "settings/settings.h"

namespace {

constexpr int kRefreshPeriodMs = 3000;
constexpr int kAddressRefreshEvery = 3;  // refreshes: every 9 seconds
// Command ids are multiples of 16, because OnSysCommand masks off the low four bits. The menu's
// hotkey lines carry 0, which matches no command.
constexpr int kCommandAbout = 16;
constexpr int kCommandHotkeys = 32;
constexpr int kCommandBrowser = 48;
constexpr int kCommandMask = 0xFFF0;

// The record buttons' bitmaps: normal and down, below 144 dpi and from it,
// with the inset of the focus frame, which falls between the edge of the
// bitmap's rounded square and its disc or square.
struct ButtonBitmaps {
  unsigned normal;
  unsigned down;
  int16_t focusInset;
};
constexpr ButtonBitmaps kStopBitmaps[] = {{134, 137, 5}, {160, 161, 8}};
constexpr ButtonBitmaps kRecordBitmaps[] = {{135, 136, 5}, {158, 159, 8}};

// The level meter's configuration: 2 bands of 27 segments, amber from
// 26214, red from 32160, full scale 32768, a tick every 66 ms.
constexpr int kMeterBands = 2;
constexpr int kMeterSegments = 27;
constexpr int kMeterAmber = 26214;
constexpr int kMeterRed = 32160;
constexpr int kMeterFullScale = 32768;
constexpr unsigned kMeterTickMs = 66;

constexpr const char* kTrayTip = "Open Echoplume Server";

constexpr const char* kHotkeyLines[] = {"    Volume up\tAlt+O", "    Volume down\tAlt+K",
                                        "    Mute\tAlt+M"};

// The status as the line can show it whole: a name too long for the line is
// cut with "…" before the count, which always shows.
QString FitStatusLine(const ConnectionStatusText::Status& status, const QLabel& line) {
  const QString lead = QString::fromUtf8(status.lead);
  const QString name = QString::fromUtf8(status.name);
  const QString count = QString::fromUtf8(status.tail);
  const QFontMetrics metrics = line.fontMetrics();
  const int width = line.contentsRect().width();
  if (metrics.horizontalAdvance(lead + name + count) <= width) return lead + name + count;
  // The name gets what the other parts leave: in a line of 200 pixels with 120 for lead and count,
  // it is cut to 80. When those two alone are too wide the room is negative, and 0 is used
  // instead.
  const int room = width - metrics.horizontalAdvance(lead + count);
  return lead + metrics.elidedText(name, Qt::ElideRight, std::max(room, 0)) + count;
}

// Port 5000 gives the application title followed by " 5000"; port 0 gives the title alone.
QString TitleWithPort(uint16_t port) {
  const std::string suffix = PortSuffix(port);
  QString title = QString::fromUtf8(kApplicationTitle);
  if (!suffix.empty()) title += QLatin1Char(' ') + QString::fromStdString(suffix);
  return title;
}

}  // namespace

void CEchoplumeServerDlg::WindowThreadLabel::SetTextIfChanged(const char* text) {
  // The task carries its own copy of the text and does not depend on the caller's buffer.
  thread_.Call([this, copy = std::string(text)] { label_->SetTextIfChanged(copy.c_str()); });
}

void CEchoplumeServerDlg::WindowThreadLabel::SetStaticTextColor(TextColor color) {
  thread_.Call([this, color] { label_->SetStaticTextColor(color); });
}

CEchoplumeServerDlg::CEchoplumeServerDlg(uint16_t port, WorkerThreads threads,
                                         ConsoleWindow* console)
    : port_(port),
      threads_(std::move(threads)),
      console_(console),
      contextMenu_(this),
      mainIcon_(LoadIcon(resource::kIconConnected)) {
  // With CustomizeWindowHint only the listed title bar parts are asked for. The maximise button is
  // left out, which suits a window of fixed size.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  // The address list's tip shows also while another program is active.
  setAttribute(Qt::WA_AlwaysShowToolTips);
  // Creates the controls that the lookups below find, so it has to stay ahead of them.
  BuildDialog(this, kMainDialogTemplate);
  statusLine_ = ControlById<CColorStatic>(this, kStatus);
  meter_ = ControlById<CPeakMeterCtrl>(this, kLevelMeter);
  sampleRateLabel_.Bind(ControlById<CColorStatic>(this, kSampleRate));
  inputs_ = std::make_unique<InputSelection>(this, windowThread_, port_);
  // While there is a recording line, the tray tip shows it under the usual text; an empty line
  // brings the plain tip back.
  recordingIndicator_ = std::make_unique<RecordingIndicator>(
      ControlById<QLabel>(this, kRecordingState), [this](const QString& line) {
        const QString tip = QString::fromUtf8(kTrayTip);
        SetTrayTip(line.isEmpty() ? tip : tip + QLatin1Char('\n') + line);
      });

  connect(&refreshTimer_, &QTimer::timeout, this, &CEchoplumeServerDlg::OnTimer);
  connect(ControlById<QPushButton>(this, kCancelButton), &QPushButton::clicked, this,
          &CEchoplumeServerDlg::OnCancel);
  connect(ControlById<CxSkinButton>(this, kRecordButton), &CxSkinButton::clicked, this,
          &CEchoplumeServerDlg::OnRecordButton);
  connect(ControlById<CxSkinButton>(this, kStopButton), &CxSkinButton::clicked, this,
          &CEchoplumeServerDlg::OnStopButton);
  // Each command travels as the menu item's data, so one connection serves the whole menu.
  connect(&contextMenu_, &QMenu::triggered, this,
          [this](QAction* item) { OnSysCommand(item->data().toInt()); });

  // The keys of the message pre-filter: in every window of the program.
  auto* consoleKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_D), this);
  consoleKey->setContext(Qt::ApplicationShortcut);
  connect(consoleKey, &QShortcut::activated, this, [this] {
    // Without a requested console the pointer is null, and the key does nothing.
    if (console_) console_->Toggle();
  });
  auto* meterKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_P), this);
  meterKey->setContext(Qt::ApplicationShortcut);
  connect(meterKey, &QShortcut::activated, this, [this] {
    // Shows the meter moving without any sound: full and half scale for the two bands, then a
    // quarter and an eighth of 32768.
    const int loud[] = {32768, 16384};
    const int soft[] = {8192, 4096};
    meter_->SetLevels(loud, 0, 2);
    meter_->SetLevels(soft, 0, 2);
  });
}

CEchoplumeServerDlg::~CEchoplumeServerDlg() {
  // Closed before the members are destroyed, so that a late task from a worker thread cannot reach
  // a window that is partly gone.
  windowThread_.Close();
}

// The order of the steps matters: several leave behind a value that a later one reads, and the
// worker threads start only when the controls they report to are ready.
void CEchoplumeServerDlg::OnInitDialog() {
  // First, because the menu and the minimise option read the settings right below.
  Settings::loadSettings();
  BuildSystemMenu();
  setWindowIcon(mainIcon_);
  SetTrayIcon(resource::kIconConnected);
  SetTrayTip(QString::fromUtf8(kTrayTip));
  SetUpMinimizeOption();
  // The QPointer turns null when the window is destroyed, and the flag is checked at each press,
  // so a key that arrives after switching off does nothing.
  SetHotkeyHandler([window = QPointer(this)](int id) {
    if (window && window->hotkeysEnabled_) OnGlobalHotkey(id, window->inputs_->outputGroup());
  });
  // BuildSystemMenu has set the flag from the settings by now.
  if (hotkeysEnabled_) RegisterGlobalHotkeys(true);
  inputs_->OpenMixers();
  // Sets dpi_, which FillInputList and LoadRecordButtonBitmaps need.
  ScalePicture();
  CreateFonts();
  NameRecordButtons();
  inputs_->FillInputList(dpi_);
  ConfigureLevelMeter();
  PeriodicRefresh();
  // A count of 0 shows " Disconnected" and replaces the connected tray icon set above, unless
  // browsers have already been reported.
  ShowConnectionStatus(0, "", nullptr);
  LoadRecordButtonBitmaps();
  refreshTimer_.start(kRefreshPeriodMs);
  // Comes after the meter, the input list and the status line are set up, because from here on
  // other threads may call in.
  StartWorkerThreads();
  inputs_->SaveChoices();
  versionText_ = QString::fromStdString(FormatVersionText(ProgramFileVersion()));
  ShowVersionTitle();
  StartVersionCheck({windowThread_, [this] { return IsShownToUser(); }},
                    versionText_.toStdString());
}

int CEchoplumeServerDlg::DoModal() {
  // Nothing else ends the event loop, as the application does not quit with its last window. The
  // dialog's result becomes the value that exec() returns below.
  connect(this, &QDialog::finished, qApp, [](int code) { QCoreApplication::exit(code); });
  OnInitDialog();
  ShowAtStart();
  return QApplication::exec();
}

void CEchoplumeServerDlg::BuildSystemMenu() {
  // OnInitDialog relies on this: it registers the hotkeys later according to the flag read here.
  hotkeysEnabled_ = Settings::getEnableHotkeys();
  contextMenu_.addAction(QStringLiteral("Listen in a Browser..."))->setData(kCommandBrowser);
  contextMenu_.addSeparator();
  hotkeysItem_ = contextMenu_.addAction(QStringLiteral("Enable Global Hotkeys"));
  hotkeysItem_->setData(kCommandHotkeys);
  hotkeysItem_->setCheckable(true);
  hotkeysItem_->setChecked(hotkeysEnabled_);
  // Shown whether the hotkeys are on or off; choosing one does nothing.
  for (const char* line : kHotkeyLines) contextMenu_.addAction(QString::fromUtf8(line))->setData(0);
  contextMenu_.addSeparator();
  contextMenu_.addAction(QString::fromUtf8(resource::kAboutMenuText))->setData(kCommandAbout);
}

void CEchoplumeServerDlg::SetUpMinimizeOption() {
  auto* list = ControlById<QComboBox>(this, kMinimizeTo);
  const int option = Settings::getMinToTray();
  // A stored value outside the list selects nothing: in a list of 3 entries, a saved 5 gives -1
  // and not a wrong entry.
  list->setCurrentIndex(option >= 0 && option < list->count() ? option : -1);
  // The user's choices only; the minimise behaviour reads the setting each time.
  connect(list, &QComboBox::activated, this,
          [](int index) { Settings::setMinToTray(static_cast<MinToTrayOption>(index)); });
}

void CEchoplumeServerDlg::ScalePicture() {
  dpi_ = qRound(screen()->logicalDotsPerInchX());
  printf("DPI = %d\n", dpi_);
  // Very low readings count as 96, so the picture does not shrink below its standard size. The
  // line printed above still shows the screen's own value.
  if (dpi_ < 90) dpi_ = 96;
  auto* picture = ControlById<QLabel>(this, kPicture);
  // At 96 dpi the size is 480 / 3 = 160 by 360 / 3 = 120 pixels; at 144 dpi it is 240 by 180.
  picture->setPixmap(LoadPicture(resource::kPicture)
                         .scaled(480 * dpi_ / 96 / 3, 360 * dpi_ / 96 / 3, Qt::IgnoreAspectRatio,
                                 Qt::SmoothTransformation));
  picture->resize(picture->pixmap().size());
}

void CEchoplumeServerDlg::CreateFonts() {
  // Starts from the font the heading already has, so only the weight differs from the rest of the
  // dialog.
  QFont bold = ControlById(this, kVolumeHeading)->font();
  bold.setWeight(QFont::Bold);
  for (int id : {kVolumeHeading, kLevelHeading, kRecordHeading})
    ControlById(this, id)->setFont(bold);
  QWidget* hint = ControlById(this, kAddressHint);
  QFont small = hint->font();
  // A font given in points has no pixel size of its own, so QFontInfo supplies the real one. 13
  // pixels become 13 * 7 / 10 = 9.
  small.setPixelSize(QFontInfo(small).pixelSize() * 7 / 10);
  hint->setFont(small);
}

// These buttons show only bitmaps, so a screen reader needs a name to speak.
void CEchoplumeServerDlg::NameRecordButtons() {
  ControlById(this, kStopButton)->setAccessibleName(QStringLiteral("Stop recording"));
  ControlById(this, kRecordButton)->setAccessibleName(QStringLiteral("Start recording"));
}

void CEchoplumeServerDlg::ConfigureLevelMeter() {
  meter_->SetStyleFlags(0);
  meter_->SetBandLayout(kMeterBands, kMeterSegments);
  meter_->ShowPeakLine(true);
  meter_->ShowSegmentMarks(true);
  // Amber begins at 80 percent of full scale and red at about 98 percent.
  meter_->SetLevelScale(kMeterAmber, kMeterRed, kMeterFullScale);
  meter_->StartAnimation(kMeterTickMs);
}

void CEchoplumeServerDlg::LoadRecordButtonBitmaps() {
  // Whole-number division puts the step at 144 dpi: 143 gives 286 / 96 = 2 and the small set, 144
  // gives 288 / 96 = 3 and the large one.
  const int set = dpi_ * 2 / 96 < 3 ? 0 : 1;
  const auto load = [](CxSkinButton* button, ButtonBitmaps bitmaps) {
    button->LoadStateBitmaps(bitmaps.normal, bitmaps.down, 0, bitmaps.normal, bitmaps.down,
                             CxSkinButton::kMaskFromNormal, 0, 0, bitmaps.focusInset);
  };
  load(ControlById<CxSkinButton>(this, kStopButton), kStopBitmaps[set]);
  load(ControlById<CxSkinButton>(this, kRecordButton), kRecordBitmaps[set]);
}

void CEchoplumeServerDlg::StartWorkerThreads() {
  const QString title = QString::fromUtf8(kApplicationTitle);
  // The program cannot do its work without the streaming thread, so this failure ends it. The
  // other two threads serve extras, and their failure only brings up a message.
  if (!threads_.server(this, port_)) {
    ShowBox(title, QStringLiteral("Could not create audio thread"));
    EndProcess(-1);
  }
  if (!threads_.discovery())
    ShowBox(title, QStringLiteral("Could not create multicast receive thread"));
  if (!threads_.record()) ShowBox(title, QStringLiteral("Could not create file record thread"));
}

bool CEchoplumeServerDlg::IsShownToUser() const {
  return !trayIconShown() && !isMinimized();
}

void CEchoplumeServerDlg::ShowVersionTitle() {
  // Without a known version the title stays as the template gave it.
  if (versionText_.isEmpty()) return;
  setWindowTitle(QStringLiteral("Echoplume Server v%1 (Linux)").arg(versionText_));
}

void CEchoplumeServerDlg::OnTimer() {
  PeriodicRefresh();
  // Clearing the flag makes this happen once: the title with the port replaces the earlier one on
  // the first tick that finds the flag set.
  if (titlePending_) {
    titlePending_ = false;
    setWindowTitle(TitleWithPort(port_));
  }
}

void CEchoplumeServerDlg::PeriodicRefresh() {
  // The counter is tested before it goes up, so counts 0, 3, 6 and so on renew the addresses,
  // while the inputs are refreshed on each call.
  if (refreshCount_++ % kAddressRefreshEvery == 0) RefreshAddresses();
  inputs_->PeriodicRefresh();
}

void CEchoplumeServerDlg::RefreshAddresses() {
  auto* address = ControlById<QLabel>(this, kServerAddress);
  address->setText(QString::fromStdString(GetHostAddressText()));
  const std::string list = ListAdapterAddresses();
  address->setToolTip(QString::fromStdString(list));
  const size_t lineEnd = list.find('\n');
  // The hint appears when the tip holds more than the label can show. A line break after a
  // non-empty first line means a longer list; a single line without a break hides the hint.
  ControlById(this, kAddressHint)->setVisible(lineEnd != std::string::npos && lineEnd > 0);
}

// The streaming server calls this for every request it handles, on the
// thread that streams, which must not wait for the window's thread. The
// status is worked out here, in the order of the calls; the window's thread
// shows the latest one, and at most one task is on its way to it.
void CEchoplumeServerDlg::ShowConnectionStatus(int count, const char* text, ClientKey client) {
  // Capturing by reference is enough, because QueueStatus runs the function before it returns,
  // while `text` is still valid.
  QueueStatus([&] { return connectionStatus_.Update(count, text, client); });
}

void CEchoplumeServerDlg::ShowBrowserListeners(int browsers) {
  QueueStatus([&] { return connectionStatus_.UpdateBrowsers(browsers); });
}

// Works out a new status and sees that it gets shown. `update` runs under the lock, because
// connectionStatus_ is shared by the threads that report clients and browsers. If a client
// connects and describes itself before the window's thread gets round to it, the second status
// replaces the first, and the one task already posted shows it.
void CEchoplumeServerDlg::QueueStatus(const std::function<ConnectionStatusText::Status()>& update) {
  const bool onWindowThread = QThread::currentThread() == thread();
  {
    std::lock_guard lock(statusMutex_);
    // Has to be read before the next line fills the slot, or it would be true each time.
    const bool onItsWay = pendingStatus_.has_value();
    pendingStatus_ = update();
    // The waiting task will pick up the new status. On the window's own thread the status is shown
    // at once all the same, and that task then finds the slot empty.
    if (onItsWay && !onWindowThread) return;
  }
  // The lock has been given up by here, which matters because ShowPendingStatus takes the same
  // mutex.
  const auto show = [this] { ShowPendingStatus(); };
  if (onWindowThread) {
    windowThread_.Call(show);
  } else {
    windowThread_.Post(show);
  }
}

void CEchoplumeServerDlg::ShowPendingStatus() {
  std::optional<ConnectionStatusText::Status> status;
  {
    std::lock_guard lock(statusMutex_);
    // Takes the status and empties the slot in one step, so the next report posts a task again.
    // The widgets are updated after the lock is released, and a reporting thread does not wait for
    // them.
    status.swap(pendingStatus_);
  }
  if (!status) return;  // an earlier task showed it
  statusLine_->SetTextIfChanged(FitStatusLine(*status, *statusLine_));
  // The tip holds the whole text, including a name that FitStatusLine had to shorten; trimming
  // removes the leading space.
  statusLine_->setToolTip(QString::fromUtf8(status->Text()).trimmed());
  statusLine_->SetStaticTextColor(status->color);
  SetTrayIcon(status->connected ? resource::kIconConnected : resource::kIconDisconnected);
}

LevelMeter& CEchoplumeServerDlg::levelMeter() {
  return *meter_;
}

bool CEchoplumeServerDlg::TakePendingInput(int* input) {
  return inputs_->TakePendingInput(input);
}

void CEchoplumeServerDlg::MessageBox(const char* text) {
  CaptionedMessageBox(kApplicationTitle, text);
}

void CEchoplumeServerDlg::CaptionedMessageBox(const char* caption, const char* text) {
  // Worker threads can ask for a box, but widgets belong to the window's thread, so the box is
  // made there from converted copies of both strings.
  windowThread_.Call([this, caption = QString::fromUtf8(caption), text = QString::fromUtf8(text)] {
    ShowBox(caption, text);
  });
}

void CEchoplumeServerDlg::ShowBox(const QString& caption, const QString& text) {
  // Over the window, or on its own while the window is hidden in the tray.
  QMessageBox box(QMessageBox::Warning, caption, text, QMessageBox::Ok,
                  isVisible() ? this : nullptr);
  // Any markup characters in a message are shown literally.
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

void CEchoplumeServerDlg::OnSysCommand(int command) {
  switch (command & kCommandMask) {
    case kCommandAbout:
      ShowAboutBox();
      break;
    case kCommandHotkeys:
      ToggleHotkeys();
      break;
    case kCommandBrowser:
      ShowBrowserListenDialog();
      break;
  }
}

void CEchoplumeServerDlg::ShowBrowserListenDialog() {
  // With the listener stopped no addresses are looked up; the dialog then shows the reason held in
  // webListener_.
  const std::vector<std::string> addresses =
      webListener_.port != 0 ? WebAddresses(webListener_.port) : std::vector<std::string>{};
  BrowserListenDlg dialog(webListener_, addresses, this);
  dialog.exec();
}

void CEchoplumeServerDlg::ToggleHotkeys() {
  hotkeysEnabled_ = !hotkeysEnabled_;
  Settings::setEnableHotkeys(hotkeysEnabled_);
  RegisterGlobalHotkeys(hotkeysEnabled_);
  // The click has already flipped the item's check mark, so it is set from the flag again to keep
  // the two in step. Doing so does not trigger the command a second time.
  hotkeysItem_->setChecked(hotkeysEnabled_);
}

void CEchoplumeServerDlg::ShowAboutBox() {
  CAboutDlg box(versionText_, this);
  box.exec();
}

void CEchoplumeServerDlg::OnRecordButton() {
  RecordButtonClicked(*ControlById<CxSkinButton>(this, kRecordButton), recordCommand_, this);
  // The click may have changed the button's look by itself, so its state is set again from
  // recordCommand_, also when no recording began.
  ShowRecordingState();
}

// Closing the window and stop signals come through here too, so it also runs when nothing is being
// recorded.
void CEchoplumeServerDlg::OnStopButton() {
  StopButtonClicked(*ControlById<CxSkinButton>(this, kRecordButton), recordCommand_);
  ShowRecordingState();
}

void CEchoplumeServerDlg::ShowRecordingState() {
  // A recordFile of -1 counts as not recording; the indicator then gets an empty path.
  const bool recording = recordCommand_.recordFile != -1;
  ControlById<CxSkinButton>(this, kRecordButton)->SetCheck(recording ? 1 : 0);
  recordingIndicator_->Follow(recording ? recordCommand_.recordPath : std::string());
}

// As the stop button would, unless the user has stopped (or started another
// recording) since.
void CEchoplumeServerDlg::RecordingEndedByFailure() {
  // Posted, so that the check is made on the window's thread, where the buttons change
  // recordCommand_ too, and sees the state of that moment.
  windowThread_.Post([this] {
    if (recordCommand_.EndedByFailure()) OnStopButton();
  });
}

void CEchoplumeServerDlg::OnCancel() {
  // The recording is stopped while the window can still take part, before EndDialog closes
  // windowThread_.
  OnStopButton();
  EndDialog(QDialog::Rejected);
}

void CEchoplumeServerDlg::OnStopSignal() {
  OnStopButton();
  EndDialog(QDialog::Rejected);
  // Out of the modal loops of open boxes too.
  QCoreApplication::exit(QDialog::Rejected);
}

void CEchoplumeServerDlg::EndDialog(int code) {
  // Closed first, so that no task from a worker thread runs against a dialog that is finishing.
  // done() then emits the signal that DoModal has tied to leaving the event loop.
  windowThread_.Close();
  done(code);
}

// QDialog's own close handling calls reject(), so closing from the title bar stops the recording
// just as the Cancel button does.
void CEchoplumeServerDlg::reject() {
  OnCancel();
}

void CEchoplumeServerDlg::keyPressEvent(QKeyEvent* event) {
  // Left to QDialog, Esc would reject the dialog and end the server, and Enter would press a
  // default button. Accepting the event here stops both.
  switch (event->key()) {
    case Qt::Key_Escape:  // the Cancel command is ignored while Esc is down
    case Qt::Key_Return:  // the default button is disabled
    case Qt::Key_Enter:
      event->accept();
      return;
    default:
      CTrayDialog::keyPressEvent(event);
  }
}

void CEchoplumeServerDlg::contextMenuEvent(QContextMenuEvent* event) {
  // The choice is not read from the result: it arrives through the menu's triggered signal in
  // OnSysCommand.
  contextMenu_.exec(event->globalPos());
}
