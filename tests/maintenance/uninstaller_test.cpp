#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <memory>

#include "maintenance/Uninstaller.h"

using lv::ui::Uninstaller;

namespace {

// What the open confirmation showed, and the press of one of its buttons.
struct Confirmation {
  bool seen = false;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QString text, detail, defaultButton, escapeButton;
  QStringList buttons;
};

// Presses `buttonText` in the modal confirmation once it is open.
std::shared_ptr<Confirmation> answerWith(const QString& buttonText) {
  auto seen = std::make_shared<Confirmation>();
  auto* poll = new QTimer;
  QObject::connect(poll, &QTimer::timeout, [poll, seen, buttonText] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    seen->seen = true;
    seen->icon = box->icon();
    seen->text = box->text();
    seen->detail = box->informativeText();
    seen->defaultButton = box->defaultButton() ? box->defaultButton()->text() : QString();
    seen->escapeButton = box->escapeButton() ? box->escapeButton()->text() : QString();
    for (QAbstractButton* button : box->buttons()) seen->buttons << button->text();
    for (QAbstractButton* button : box->buttons()) {
      if (button->text() == buttonText) button->click();
    }
    poll->deleteLater();
    poll->stop();
  });
  poll->start(10);
  return seen;
}

// Our lines, without the offscreen platform's notes about what it cannot do.
std::string withoutPlatformNotes(const std::string& text) {
  std::string kept;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string line = text.substr(start, end - start);
    if (line.rfind("This plugin does not support", 0) != 0) kept += line;
    start = end;
  }
  return kept;
}

class UninstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder.isValid());
    // A stand-in for pkexec that records its argument vector, one argument per NUL-ended record.
    const QString standIn = folder.filePath("bin/pkexec");
    QDir().mkpath(folder.filePath("bin"));
    QFile script(standIn);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write(
        "#!/bin/sh\n"
        "printf '%s\\0' \"$@\" > \"$PKEXEC_RECORD\"\n"
        "echo run >> \"$PKEXEC_RECORD.runs\"\n"
        "[ -n \"$PKEXEC_SLEEP\" ] && sleep \"$PKEXEC_SLEEP\"\n"
        "[ -n \"$PKEXEC_ERRORS\" ] && printf '%s\\n' \"$PKEXEC_ERRORS\" >&2\n"
        "exit \"${PKEXEC_STATUS:-0}\"\n");
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    savedPath = qgetenv("PATH");
    qputenv("PATH", folder.filePath("bin").toUtf8() + ":" + savedPath);
    qputenv("PKEXEC_RECORD", record().toUtf8());
    qunsetenv("PKEXEC_ERRORS");
    qunsetenv("PKEXEC_STATUS");
    qunsetenv("PKEXEC_SLEEP");

    // A script path with blanks and both kinds of quotes.
    QDir().mkpath(folder.filePath("Lumi vane's \"share\" $HOME"));
    scriptPath = folder.filePath("Lumi vane's \"share\" $HOME/uninstall.py");
    QFile(scriptPath).open(QIODevice::WriteOnly);
  }
  void TearDown() override { qputenv("PATH", savedPath); }

  QString record() const { return folder.filePath("argv"); }
  QStringList recordedArguments() const {
    QFile file(record());
    if (!file.open(QIODevice::ReadOnly)) return {};
    QStringList arguments;
    for (const QByteArray& argument : file.readAll().split('\0')) {
      arguments << QString::fromUtf8(argument);
    }
    arguments.removeLast();  // after the last NUL
    return arguments;
  }

  // Runs the whole uninstall with the confirmation answered; returns standard output and error.
  std::pair<std::string, std::string> run(const QString& answer, const QString& script) {
    const auto confirmation = answerWith(answer);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Uninstaller(script.toStdString()).run();
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string errors = withoutPlatformNotes(::testing::internal::GetCapturedStderr());
    EXPECT_TRUE(confirmation->seen);
    return {out, errors};
  }

  QTemporaryDir folder;
  QByteArray savedPath;
  QString scriptPath;
};

TEST_F(UninstallerTest, ConfirmationHasTheTextsButtonsAndCriticalStyle) {
  const auto confirmation = answerWith(QStringLiteral("Cancel"));
  Uninstaller(scriptPath.toStdString()).run();
  ASSERT_TRUE(confirmation->seen);
  EXPECT_EQ(confirmation->icon, QMessageBox::Critical);
  EXPECT_EQ(confirmation->text, "Are you sure you want to uninstall Lumivane?");
  EXPECT_EQ(confirmation->detail, "To continue using Lumivane, press Cancel.");
  EXPECT_EQ(confirmation->buttons, (QStringList{"Cancel", "Uninstall"}));
  EXPECT_EQ(confirmation->defaultButton, "Cancel");
  EXPECT_EQ(confirmation->escapeButton, "Cancel");
}

TEST_F(UninstallerTest, CancelRunsNothing) {
  const auto [out, errors] = run(QStringLiteral("Cancel"), scriptPath);
  EXPECT_FALSE(QFile::exists(record()));
  EXPECT_EQ(out, "");
  EXPECT_EQ(errors, "");
}

TEST_F(UninstallerTest, ScriptPathReachesPkexecAsOneArgumentAndNothingElse) {
  const auto [out, errors] = run(QStringLiteral("Uninstall"), scriptPath);
  EXPECT_EQ(recordedArguments(), QStringList{scriptPath});
  EXPECT_EQ(out, "Running uninstaller script at " + scriptPath.toStdString() + "\n");
  EXPECT_EQ(errors, "");
}

TEST_F(UninstallerTest, FailuresAreLoggedWithTheirReason) {
  struct Case {
    const char* status;
    const char* errors;
    std::string expected;
  };
  const Case cases[] = {
      {"126", "",
       "Could not run uninstall.py\nThe administrator password is required to do this.\n"},
      {"1", "Refusing to uninstall: 'x' lies outside the install prefix /usr/local.",
       "Could not run uninstall.py\n"
       "Refusing to uninstall: 'x' lies outside the install prefix /usr/local.\n"},
      {"3", "", "Could not run uninstall.py\nit ended with exit status 3\n"},
  };
  for (const Case& failure : cases) {
    SCOPED_TRACE(failure.status);
    qputenv("PKEXEC_STATUS", failure.status);
    qputenv("PKEXEC_ERRORS", failure.errors);
    const auto [out, errors] = run(QStringLiteral("Uninstall"), scriptPath);
    EXPECT_EQ(recordedArguments(), QStringList{scriptPath});
    EXPECT_EQ(errors, failure.expected);
  }
}

TEST_F(UninstallerTest, ApplicationGoesOnWhileTheScriptRunsAndASecondRunIsRefused) {
  qputenv("PKEXEC_SLEEP", "0.5");
  Uninstaller uninstaller(scriptPath.toStdString());
  int timerRuns = 0;
  QTimer again;
  QObject::connect(&again, &QTimer::timeout, [&] {
    ++timerRuns;
    uninstaller.run();  // the menu chosen again while the script runs
  });
  const auto confirmation = answerWith(QStringLiteral("Uninstall"));
  QTimer::singleShot(100, [&] { again.start(50); });
  uninstaller.run();
  again.stop();
  EXPECT_TRUE(confirmation->seen);
  EXPECT_GT(timerRuns, 2);
  QFile runs(record() + ".runs");
  ASSERT_TRUE(runs.open(QIODevice::ReadOnly));
  EXPECT_EQ(runs.readAll(), "run\n");
}

TEST_F(UninstallerTest, WithoutPkexecOrScriptItSaysSo) {
  qputenv("PATH", folder.filePath("nothing-here").toUtf8());
  auto [out, errors] = run(QStringLiteral("Uninstall"), scriptPath);
  EXPECT_EQ(errors.rfind("Could not run uninstall.py\npkexec could not be started: ", 0), 0u)
      << errors;

  qputenv("PATH", folder.filePath("bin").toUtf8() + ":" + savedPath);
  std::tie(out, errors) = run(QStringLiteral("Uninstall"), QString());
  EXPECT_FALSE(QFile::exists(record()));
  EXPECT_EQ(out, "");
  EXPECT_EQ(errors.rfind("Could not run uninstall.py\n", 0), 0u) << errors;
}

}  // namespace
