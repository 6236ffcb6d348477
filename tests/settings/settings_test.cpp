// Tests of the settings store as the server builds it in (echoplume_settings),
// against a private store per test, and against the probe program that links
// libPrefstash.so and runs as a separate process on the same store.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <map>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "tests/settings/option_text.h"

namespace {

using Options = std::map<std::string, std::string>;

// Upper limit for one probe run; past it the test fails instead of hanging.
constexpr int kProbeTimeoutMs = 10000;

const Options kDefaults = {{"Warn48kDone", "false"},      {"MinToTray", "0"},
                           {"InputSelect", ""},           {"FileDialogEncOptMP3", "2"},
                           {"FileDialogTypeMP3", "true"}, {"EnableHotkeys", "true"},
                           {"VersionCheckTime", "0"},     {"VersionCheckResponse", ""}};

// Two sets of values that differ from the defaults and from each other in
// every option.
const Options kFirst = {{"Warn48kDone", "true"},
                        {"MinToTray", "2"},
                        {"InputSelect", "Lautsprecher (Realtek® Audio) – 日本"},
                        {"FileDialogEncOptMP3", "4"},
                        {"FileDialogTypeMP3", "false"},
                        {"EnableHotkeys", "false"},
                        {"VersionCheckTime", "29000000"},
                        {"VersionCheckResponse", "1.4.2"}};
// The comma in the input name matters: in an INI file an unquoted comma makes a list, so this
// value also checks the quoting.
const Options kSecond = {{"Warn48kDone", "false"},         {"MinToTray", "1"},
                         {"InputSelect", "Line In, rear"}, {"FileDialogEncOptMP3", "0"},
                         {"FileDialogTypeMP3", "true"},    {"EnableHotkeys", "true"},
                         {"VersionCheckTime", "-1"},       {"VersionCheckResponse", "2.0 beta"}};

// A failed ASSERT leaves this function but not the test that called it.
void apply(const Options& options) {
  for (const auto& [name, value] : options) ASSERT_TRUE(setOption(name, value)) << name;
}

// value() throws on a name that getOption does not know, so kOptionNames and the accessors must
// stay in step.
Options readInProcess() {
  Options options;
  for (const auto& name : kOptionNames) options[name] = getOption(name).value();
  return options;
}

QString qText(const std::string& text) {
  return QString::fromStdString(text);
}

// Writes keys the way another program (or a hand edit) would: as text.
void writeExternally(const Options& options) {
  // The QSettings object writes its changes out when it is destroyed at the end of this function,
  // so the file is complete when the caller goes on.
  QSettings store("Echoplume", "Server");
  for (const auto& [key, value] : options) store.setValue(qText(key), qText(value));
}

std::vector<std::string> withNames(std::vector<std::string> extra) {
  extra.insert(extra.begin(), kOptionNames.begin(), kOptionNames.end());
  return extra;
}

std::vector<std::string> assignments(const Options& options) {
  std::vector<std::string> arguments;
  for (const auto& [name, value] : options) arguments.push_back(name + "=" + value);
  return arguments;
}

// Runs the probe on the current store and returns the options it printed.
Options runProbe(const std::vector<std::string>& arguments) {
  QStringList list;
  for (const auto& argument : arguments) list << qText(argument);
  QProcess probe;
  probe.start(SETTINGS_PROBE, list);
  Options printed;
  // False on a timeout and also when the probe could not be started. The kill and second wait keep
  // a running process from outliving its QProcess object.
  if (!probe.waitForFinished(kProbeTimeoutMs)) {
    ADD_FAILURE() << "probe did not finish";
    probe.kill();
    probe.waitForFinished();
    return printed;
  }
  const std::string out = probe.readAllStandardOutput().toStdString();
  EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit);
  // The output is added to the message because the probe prints the argument it could not apply
  // there.
  EXPECT_EQ(probe.exitCode(), 0) << out;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    const size_t equals = line.find('=');
    // Splits at the first equals sign, so a value that contains one, such as "c = ...", stays
    // whole. Lines without one are skipped.
    if (equals != std::string::npos) printed[line.substr(0, equals)] = line.substr(equals + 1);
    start = end + 1;
  }
  return printed;
}

// Points this process (QSettings' user and system paths) and the probes it
// starts (the XDG variables) at a store of its own under dir.
void useStoreAt(const QString& dir) {
  // A system path inside the test's own directory keeps machine-wide settings from showing through
  // as fallbacks. The paths set for this process and the variables for the probes must name the
  // same directories, or the two would no longer see each other's writes.
  const QString system = dir + "/system";
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir);
  QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, system);
  qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir));
  qputenv("XDG_CONFIG_DIRS", QFile::encodeName(system));
}

// Gives each test an empty store, but does not reset the values Settings holds in memory, which
// last for the whole process. A test must therefore set or load what it compares, or ask the
// probe, which starts afresh.
class SettingsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home_.isValid());
    useStoreAt(home_.path());
  }

  QString storeFile() const { return home_.path() + "/Echoplume/Server.conf"; }

  // Writes the store's file directly, as a hand edit would.
  void writeStoreFile(const std::string& text) const {
    // QFile does not create missing directories, so the folder has to exist before the open.
    ASSERT_TRUE(QDir().mkpath(home_.path() + "/Echoplume"));
    QFile file(storeFile());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text.data(), static_cast<qint64>(text.size()));
  }

  // Deletes the directory and the store in it when the test ends.
  QTemporaryDir home_;
};

TEST_F(SettingsStore, FirstRunHasTheDefaultsAndWritesNothingUntilASetterRuns) {
  Options expected = kDefaults;
  // Nothing is stored under this suffix, so the getter falls back to the plain choice, which is
  // empty by default.
  expected["InputSelect59020"] = "";
  // Read through the probe because a new process still has its defaults, whatever earlier tests
  // set in this one.
  EXPECT_EQ(runProbe(withNames({"InputSelect59020"})), expected);
  // Has to come before the first setter call, which creates the file.
  EXPECT_TRUE(QDir(home_.path()).isEmpty()) << "loading or reading created files";

  runProbe({"EnableHotkeys=false"});
  EXPECT_TRUE(QFile::exists(storeFile()));
  // A further process reads the value, so it can only have come from the file.
  EXPECT_EQ(runProbe({"EnableHotkeys"}), (Options{{"EnableHotkeys", "false"}}));
}

// Each setter writes its own key, and only that one, to the file at once and
// as the type it has in memory (a bool as "true"/"false", an int in decimal).
class SetterWrite : public SettingsStore,
                    public ::testing::WithParamInterface<std::pair<std::string, std::string>> {};

TEST_P(SetterWrite, StoresOnlyItsKey) {
  const auto& [key, value] = GetParam();
  ASSERT_TRUE(setOption(key, value));
  QFile file(storeFile());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  // Comparing the whole file catches a setter that also saves other values from memory. The sample
  // values contain nothing that the INI format would quote or escape, so the text can be compared
  // as it is.
  EXPECT_EQ(file.readAll().toStdString(), "[General]\n" + key + "=" + value + "\n");
}

INSTANTIATE_TEST_SUITE_P(EverySetter, SetterWrite,
                         ::testing::Values(std::pair{"Warn48kDone", "true"},
                                           std::pair{"MinToTray", "2"},
                                           std::pair{"InputSelect", "Microphone"},
                                           std::pair{"InputSelect59020", "Line In"},
                                           std::pair{"FileDialogEncOptMP3", "5"},
                                           std::pair{"FileDialogTypeMP3", "false"},
                                           std::pair{"EnableHotkeys", "false"},
                                           std::pair{"VersionCheckTime", "29000000"},
                                           std::pair{"VersionCheckResponse", "1.4.2"}));

TEST_F(SettingsStore, GettersReadMemoryAndLoadTakesOnlyTheKeysPresent) {
  apply(kFirst);
  QTemporaryDir other;
  // Memory keeps kFirst while storage now points to another, empty directory, so a getter that
  // read storage would give itself away.
  useStoreAt(other.path());
  writeExternally({{"MinToTray", "1"}, {"VersionCheckResponse", "9.9"}});
  EXPECT_EQ(readInProcess(), kFirst) << "a getter read storage";

  Settings::loadSettings();
  // Loading merges: MinToTray goes from 2 to 1 and VersionCheckResponse from 1.4.2 to 9.9, while
  // the options without a stored key keep their values from kFirst.
  Options expected = kFirst;
  expected["MinToTray"] = "1";
  expected["VersionCheckResponse"] = "9.9";
  EXPECT_EQ(readInProcess(), expected);
}

TEST_F(SettingsStore, SuffixedInputChoiceLivesInStorageOnly) {
  writeExternally({{"InputSelect", "Speakers"}});
  Settings::loadSettings();
  EXPECT_STREQ(Settings::getInputSelect("59020"), "Speakers") << "missing key: the loaded choice";

  Settings::setInputSelect("Microphone", "59020");
  // Setting a suffixed choice must leave the plain one alone, both in memory and, as checked
  // below, in the file.
  EXPECT_STREQ(Settings::getInputSelect(""), "Speakers");
  EXPECT_STREQ(Settings::getInputSelect("59020"), "Microphone");
  const QSettings store("Echoplume", "Server");
  EXPECT_EQ(store.value("InputSelect").toString(), "Speakers");
  EXPECT_EQ(store.value("InputSelect59020").toString(), "Microphone");

  // Memory still holds "Speakers" while the stored plain key becomes "Headset". That difference
  // lets the checks below tell which of the two a missing suffix falls back to.
  writeExternally({{"InputSelect59020", "Line In"}, {"InputSelect", "Headset"}});
  EXPECT_STREQ(Settings::getInputSelect("59020"), "Line In")
      << "the suffixed key is read each time";
  EXPECT_STREQ(Settings::getInputSelect("59021"), "Speakers")
      << "missing key: the in-memory choice, not the stored plain key";

  Settings::setInputSelect("Headphones", "");
  EXPECT_STREQ(Settings::getInputSelect(""), "Headphones");
  // The plain setter changes the choice in memory, so the fallback follows without a load.
  EXPECT_STREQ(Settings::getInputSelect("59021"), "Headphones");
}

// A key as found in the file, and what its getter returns after loading.
struct StoredValue {
  std::string key;
  // Goes into the file unquoted and unescaped, so the INI reader's own rules apply to it.
  std::string text;
  std::string loaded;
};

class StoredValueLoad : public SettingsStore, public ::testing::WithParamInterface<StoredValue> {};

TEST_P(StoredValueLoad, ConvertsWithoutValidating) {
  const StoredValue& value = GetParam();
  writeStoreFile("[General]\n" + value.key + "=" + value.text + "\n");
  Settings::loadSettings();
  EXPECT_EQ(getOption(value.key), value.loaded);
}

// Numbers are not checked against a range, so 7 and -1 stay. Text that is no int, or overflows one
// like 99999999999, becomes 0 and not the default: FileDialogEncOptMP3 would otherwise give 2. An
// empty bool becomes false although EnableHotkeys defaults to true. The unquoted comma in "1.0,
// beta" makes a list of two, which has no single string form and so loads as empty.
INSTANTIATE_TEST_SUITE_P(
    HandEdits, StoredValueLoad,
    ::testing::Values(StoredValue{"MinToTray", "7", "7"}, StoredValue{"MinToTray", "-1", "-1"},
                      StoredValue{"MinToTray", "tray", "0"},
                      StoredValue{"FileDialogEncOptMP3", "99999999999", "0"},
                      StoredValue{"VersionCheckTime", "2147483647", "2147483647"},
                      StoredValue{"VersionCheckTime", "12abc", "0"},
                      StoredValue{"EnableHotkeys", "", "false"},
                      StoredValue{"FileDialogTypeMP3", "0", "false"},
                      StoredValue{"Warn48kDone", "true", "true"},
                      StoredValue{"VersionCheckResponse", "1.0, beta", ""}));

TEST_F(SettingsStore, BuiltInCopyAndLibraryReadEachOthersWrites) {
  apply(kFirst);
  Settings::setInputSelect("Line In", "59020");
  Options expected = kFirst;
  expected["InputSelect59020"] = "Line In";
  // Never stored, so the probe must answer with the plain choice it loaded.
  expected["InputSelect59021"] = kFirst.at("InputSelect");
  EXPECT_EQ(runProbe(withNames({"InputSelect59020", "InputSelect59021"})), expected);

  std::vector<std::string> writes = assignments(kSecond);
  writes.push_back("InputSelect59020=Microphone");
  runProbe(writes);
  // The probe changed the file but not this process's memory, so without this load the plain
  // options would still read as kFirst.
  Settings::loadSettings();
  EXPECT_EQ(readInProcess(), kSecond);
  // Needs no load of its own, because a suffixed choice is read from storage on each call.
  EXPECT_STREQ(Settings::getInputSelect("59020"), "Microphone");
}

class TextRoundTrip : public SettingsStore, public ::testing::WithParamInterface<std::string> {};

TEST_P(TextRoundTrip, SameBytesInBothDirections) {
  const std::string& text = GetParam();
  Settings::setInputSelect(text.c_str(), "");
  // A known other value, so that the later comparison passes only if the load brought in the
  // probe's text.
  Settings::setVersionCheckResponse("placeholder");
  EXPECT_EQ(runProbe({"InputSelect"}), (Options{{"InputSelect", text}}));

  // The probe cuts its argument at the first equals sign, so one inside the text survives.
  runProbe({"VersionCheckResponse=" + text});
  Settings::loadSettings();
  EXPECT_EQ(Settings::getVersionCheckResponse(), text);
  // Also shows that the probe's write to one key left the other key's text intact.
  EXPECT_EQ(Settings::getInputSelect(""), text);
}

// Each text strains the INI format in its own way: an empty value, characters outside ASCII,
// separators with quotes and a backslash, outer spaces that a reader might trim, a comment sign at
// the start, and a section header.
INSTANTIATE_TEST_SUITE_P(Texts, TextRoundTrip,
                         ::testing::Values("", "Speakers (USB Audio Device)",
                                           "Kopfhörer – Ü ß, 日本語 🎧", "a, b; c = \"d\" \\e",
                                           "  padded  ", "#not a comment", "[General]"));

}  // namespace

int main(int argc, char** argv) {
  // Qt expects an application object for its process handling, so it is created before the tests
  // and lives until they have all run.
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
