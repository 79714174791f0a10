/*
 * Checks the uninstall from the confirmation to the removal or its failure, using shell scripts
 * that play pkexec, dpkg-query and apt-get. The fixture writes them into a temporary folder, puts
 * them at the head of PATH and steers them through environment variables, which child processes
 * inherit. A test decides whose file the script is and whether a package owns it; run() then
 * answers the dialogs and hands back the result, both output streams and the dialogs shown. Files
 * left behind by the scripts tell what ran and with which arguments.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <memory>

#include "dialog_answers.h"
#include "maintenance/Uninstaller.h"

using lv::ui::Uninstaller;

namespace {

// Our lines, without the offscreen platform's notes about what it cannot do.
std::string withoutPlatformNotes(const std::string& text) {
  // Goes line by line and keeps each line's newline, so the text that remains can be compared
  // exactly: "This plugin does not support x\nabc\n" becomes "abc\n".
  std::string kept;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // One past the newline, or the end of the text for a last line without one. npos has to be
    // handled apart: npos + 1 wraps to 0, and the loop would start over for ever.
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string line = text.substr(start, end - start);
    // rfind with position 0 can match only at the very start, so a line that has these words
    // further on is kept.
    if (line.rfind("This plugin does not support", 0) != 0) kept += line;
    start = end;
  }
  return kept;
}

// Writes an executable shell script.
bool writeProgram(const QString& path, const QByteArray& text) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return false;
  file.write(text);
  // Closed before anyone runs it: the text is flushed, and Linux refuses to execute a file that is
  // still open for writing.
  file.close();
  return file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                             QFile::ReadOther | QFile::ExeOther);
}

// Each test gets a new fixture object and with it a new temporary folder, so records of one test
// cannot show up in another. The environment, however, belongs to the whole process and has to be
// reset by hand.
class UninstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder.isValid());
    // A stand-in for pkexec that records its argument vector, one argument per NUL-ended record.
    QDir().mkpath(folder.filePath("bin"));
    // The record is overwritten by each call and so holds the last one, while ".runs" gains a line
    // per call and counts them. The program it is given is never started, so no test removes
    // anything through it. Without PKEXEC_STATUS it succeeds.
    ASSERT_TRUE(writeProgram(folder.filePath("bin/pkexec"),
                             "#!/bin/sh\n"
                             "printf '%s\\0' \"$@\" > \"$PKEXEC_RECORD\"\n"
                             "echo run >> \"$PKEXEC_RECORD.runs\"\n"
                             "[ -n \"$PKEXEC_SLEEP\" ] && sleep \"$PKEXEC_SLEEP\"\n"
                             "[ -n \"$PKEXEC_ERRORS\" ] && printf '%s\\n' \"$PKEXEC_ERRORS\" >&2\n"
                             "exit \"${PKEXEC_STATUS:-0}\"\n"));
    savedPath = qgetenv("PATH");
    qputenv("PATH", folder.filePath("bin").toUtf8() + ":" + savedPath);
    qputenv("PKEXEC_RECORD", record().toUtf8());
    // These outlive the test that set them, as TearDown puts back only PATH. Unset, they mean no
    // delay, no error text, status 0, and no package that owns the script.
    for (const char* name : {"PKEXEC_ERRORS", "PKEXEC_STATUS", "PKEXEC_SLEEP", "OWNED_PATH",
                             "PACKAGE_FILES", "DEPENDENTS"}) {
      qunsetenv(name);
    }

    // A script path with blanks and both kinds of quotes, in a folder of the user's.
    QDir().mkpath(folder.filePath("Lumi vane's \"share\" $HOME"));
    // The $HOME is part of the folder's name. A shell that got the path unquoted, or in double
    // quotes, would expand it and end up at another path.
    scriptPath = folder.filePath("Lumi vane's \"share\" $HOME/uninstall.py");
    ASSERT_TRUE(writeProgram(scriptPath, "#!/bin/sh\necho ran >> \"$PKEXEC_RECORD.script\"\n"));
  }
  void TearDown() override { qputenv("PATH", savedPath); }

  // Makes the script an install that is not the user's, as a system-wide one is: another
  // user's file where the user may give files away (root), else a link to a system file.
  void makeScriptNotTheUsers() {
    // Works on whatever scriptPath names at the time, so a test that wants another file changed
    // sets scriptPath first. The assertions leave only this function, which is why callers wrap it
    // in ASSERT_NO_FATAL_FAILURE.
    if (::geteuid() == 0) {
      const QString parent = QFileInfo(scriptPath).absolutePath();
      ASSERT_EQ(::chown(scriptPath.toUtf8().constData(), 65534, 65534), 0);
      ASSERT_EQ(::chown(parent.toUtf8().constData(), 65534, 65534), 0);
    } else {
      // The link and its folder still belong to the user; only the file it leads to does not.
      ASSERT_TRUE(QFile::remove(scriptPath));
      ASSERT_TRUE(QFile::link(QStringLiteral("/bin/sh"), scriptPath));
    }
  }

  // Stand-ins for dpkg-query and apt-get that know a package "lumivane" owning OWNED_PATH, with
  // the files PACKAGE_FILES and the packages DEPENDENTS that depend on it.
  void useStandInPackageManager() {
    QDir().mkpath(folder.filePath("package-manager"));
    // PACKAGE_FILES is unquoted in the script, so the shell splits it at blanks and expands
    // wildcards: "a b" is listed as two files. The entry "/." comes first in every list.
    ASSERT_TRUE(writeProgram(folder.filePath("package-manager/dpkg-query"),
                             "#!/bin/sh\n"
                             "case \"$1\" in\n"
                             "--search) [ \"$2\" = \"$OWNED_PATH\" ] && echo \"lumivane: $2\" && "
                             "exit 0\n"
                             "  echo \"dpkg-query: no path found matching pattern $2\" >&2; exit 1 "
                             ";;\n"
                             "--listfiles) printf '%s\\n' /. $PACKAGE_FILES ;;\n"
                             "*) exit 2 ;;\n"
                             "esac\n"));
    // Answers only the simulation, with exactly these arguments; anything else ends with status 2.
    // A dependent named in DEPENDENTS adds a "Remv" line before that of lumivane, and an empty
    // value adds none.
    ASSERT_TRUE(writeProgram(folder.filePath("package-manager/apt-get"),
                             "#!/bin/sh\n"
                             "[ \"$*\" = '--simulate remove lumivane' ] || exit 2\n"
                             "echo 'NOTE: This is only a simulation!'\n"
                             "for name in $DEPENDENTS; do echo \"Remv $name [1.0]\"; done\n"
                             "echo 'Remv lumivane [0.1.0]'\n"));
    qputenv("PATH", folder.filePath("package-manager").toUtf8() + ":" + qgetenv("PATH"));
  }

  QString record() const { return folder.filePath("argv"); }
  // No record gives an empty list, which tests read as "pkexec was not called". Otherwise the
  // bytes "a\0b\0" split into "a", "b" and an empty piece after the last NUL, which is dropped.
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
  bool scriptRan() const { return QFile::exists(record() + ".script"); }

  struct Run {
    bool removed = false;
    std::string out, errors;
    std::vector<DialogAnswers::Shown> dialogs;  // the confirmation, then any notice
  };
  // Runs the whole uninstall with the confirmation answered.
  Run run(const QString& answer, const QString& script) {
    // Has to exist before run() opens the confirmation, since run() returns only once the dialogs
    // have been answered.
    DialogAnswers answers(answer);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Run result;
    result.removed = Uninstaller(script.toStdString()).run();
    result.out = ::testing::internal::GetCapturedStdout();
    result.errors = withoutPlatformNotes(::testing::internal::GetCapturedStderr());
    result.dialogs = answers.shown;
    // EXPECT, because gtest's ASSERT macros return without a value and cannot be used in a
    // function that returns one. Tests therefore check the number of dialogs before they index
    // them.
    EXPECT_FALSE(result.dialogs.empty());
    return result;
  }
  // After a removal: the notice that says so, the last thing shown.
  static void expectRemovedNotice(const Run& result) {
    EXPECT_TRUE(result.removed);
    // Stops here when there is no second dialog, as the lines below index it.
    ASSERT_EQ(result.dialogs.size(), 2u);
    EXPECT_EQ(result.dialogs[1].icon, QMessageBox::Information);
    EXPECT_EQ(result.dialogs[1].text, "Lumivane was uninstalled.");
    EXPECT_EQ(result.dialogs[1].detail, "Lumivane quits now.");
    EXPECT_EQ(result.dialogs[1].buttons, QStringList{"OK"});
  }

  QTemporaryDir folder;
  QByteArray savedPath;
  QString scriptPath;
};

TEST_F(UninstallerTest, ConfirmationHasTheTextsButtonsAndCriticalStyle) {
  const Run result = run(QStringLiteral("Cancel"), scriptPath);
  ASSERT_EQ(result.dialogs.size(), 1u);
  const DialogAnswers::Shown& confirmation = result.dialogs[0];
  EXPECT_EQ(confirmation.icon, QMessageBox::Critical);
  EXPECT_EQ(confirmation.text, "Are you sure you want to uninstall Lumivane?");
  EXPECT_EQ(confirmation.detail, "To continue using Lumivane, press Cancel.");
  EXPECT_EQ(confirmation.buttons, (QStringList{"Cancel", "Uninstall"}));
  // Enter and Escape both lead to Cancel, so a stray key press does not uninstall.
  EXPECT_EQ(confirmation.defaultButton, "Cancel");
  EXPECT_EQ(confirmation.escapeButton, "Cancel");
}

TEST_F(UninstallerTest, CancelRunsNothing) {
  const Run result = run(QStringLiteral("Cancel"), scriptPath);
  EXPECT_FALSE(result.removed);
  // Two witnesses are needed: the record would show a call of pkexec, and scriptRan() a direct
  // start, which is the way a script of the user's own is run.
  EXPECT_FALSE(QFile::exists(record()));
  EXPECT_FALSE(scriptRan());
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.errors, "");
}

TEST_F(UninstallerTest, ScriptPathReachesPkexecAsOneArgumentAndNothingElse) {
  ASSERT_NO_FATAL_FAILURE(makeScriptNotTheUsers());
  const Run result = run(QStringLiteral("Uninstall"), scriptPath);
  // Comparing the whole list catches both extra arguments and a split path: cut at its three
  // blanks, this path would arrive as four arguments.
  EXPECT_EQ(recordedArguments(), QStringList{scriptPath});
  EXPECT_EQ(result.out, "Running uninstaller script at " + scriptPath.toStdString() +
                            "\nLumivane was uninstalled; quitting\n");
  EXPECT_EQ(result.errors, "");
  expectRemovedNotice(result);
}

TEST_F(UninstallerTest, AnInstallOfTheUsersOwnIsRemovedWithoutPkexec) {
  const Run result = run(QStringLiteral("Uninstall"), scriptPath);
  EXPECT_TRUE(scriptRan());
  EXPECT_FALSE(QFile::exists(record())) << "pkexec was used";
  EXPECT_EQ(result.out, "Running uninstaller script at " + scriptPath.toStdString() +
                            "\nLumivane was uninstalled; quitting\n");
  EXPECT_EQ(result.errors, "");
  expectRemovedNotice(result);
}

TEST_F(UninstallerTest, FailuresAreLoggedAndShownWithTheirReason) {
  struct Case {
    bool usersOwn;
    const char* status;
    const char* errors;
    std::string expected;  // the log
    QString notice;        // the notice's detail; none for a dismissed password dialog
  };
  // The cases cover a dismissed password dialog (pkexec's status 126), a script that gives its
  // reason on standard error, one that gives only a status, and a failing script run without
  // pkexec. With no error text, the exit status itself becomes the reason.
  const std::string refusal = "Refusing to uninstall: 'x' lies outside the install prefix /usr.";
  const Case cases[] = {
      {false,
       "126",
       "",
       "Could not run uninstall.py\nThe administrator password is required to do this.\n",
       {}},
      {false, "1", refusal.c_str(), "Could not run uninstall.py\n" + refusal + "\n",
       QString::fromStdString(refusal)},
      {false, "3", "", "Could not run uninstall.py\nit ended with exit status 3\n",
       "it ended with exit status 3"},
      {true, "1", refusal.c_str(), "Could not run uninstall.py\n" + refusal + "\n",
       QString::fromStdString(refusal)},
  };
  ASSERT_TRUE(writeProgram(scriptPath,
                           "#!/bin/sh\n[ -n \"$PKEXEC_ERRORS\" ] && echo \"$PKEXEC_ERRORS\" >&2\n"
                           "exit \"$PKEXEC_STATUS\"\n"));
  const QString usersScript = scriptPath;
  // Both kinds of install are needed side by side. The copy is made first and scriptPath pointed
  // at it, so that makeScriptNotTheUsers() changes the copy and leaves the user's script alone.
  ASSERT_TRUE(QFile::copy(usersScript, folder.filePath("system-uninstall.py")));
  scriptPath = folder.filePath("system-uninstall.py");
  ASSERT_NO_FATAL_FAILURE(makeScriptNotTheUsers());
  const QString systemScript = scriptPath;
  for (const Case& failure : cases) {
    SCOPED_TRACE(std::string(failure.status) + (failure.usersOwn ? ", the user's" : ""));
    // A record left by the case before would look like a call of pkexec in the case that must do
    // without it.
    QFile::remove(record());
    qputenv("PKEXEC_STATUS", failure.status);
    qputenv("PKEXEC_ERRORS", failure.errors);
    const QString script = failure.usersOwn ? usersScript : systemScript;
    const Run result = run(QStringLiteral("Uninstall"), script);
    EXPECT_EQ(recordedArguments(), failure.usersOwn ? QStringList{} : QStringList{script});
    EXPECT_FALSE(result.removed);
    EXPECT_EQ(result.errors, failure.expected);
    // A null notice, as {} gives, stands for the confirmation alone; any other expects a second
    // dialog.
    ASSERT_EQ(result.dialogs.size(), failure.notice.isNull() ? 1u : 2u);
    if (!failure.notice.isNull()) {
      EXPECT_EQ(result.dialogs[1].icon, QMessageBox::Warning);
      EXPECT_EQ(result.dialogs[1].text, "Lumivane could not be uninstalled.");
      EXPECT_EQ(result.dialogs[1].detail, failure.notice);
    }
  }
}

TEST_F(UninstallerTest, ApplicationGoesOnWhileTheScriptRunsAndASecondRunIsRefused) {
  ASSERT_NO_FATAL_FAILURE(makeScriptNotTheUsers());
  // Leaves time for the timer: it starts after about 100 ms and fires every 50 ms, so some eight
  // ticks fit into the half second. Asking for more than two allows for a slow machine.
  qputenv("PKEXEC_SLEEP", "0.5");
  Uninstaller uninstaller(scriptPath.toStdString());
  int timerRuns = 0;
  QTimer again;
  QObject::connect(&again, &QTimer::timeout, [&] {
    ++timerRuns;
    // Called from inside the outer run(), whose event loop delivers the tick. It must return
    // without a dialog or a second start, or the counts below would rise.
    uninstaller.run();  // the menu chosen again while the script runs
  });
  DialogAnswers answers(QStringLiteral("Uninstall"));
  QTimer::singleShot(100, [&] { again.start(50); });
  uninstaller.run();
  again.stop();
  EXPECT_EQ(answers.shown.size(), 2u);  // the confirmation and the notice of the removal
  EXPECT_GT(timerRuns, 2);
  QFile runs(record() + ".runs");
  ASSERT_TRUE(runs.open(QIODevice::ReadOnly));
  EXPECT_EQ(runs.readAll(), "run\n");
}

TEST_F(UninstallerTest, WithoutPkexecOrScriptItSaysSo) {
  ASSERT_NO_FATAL_FAILURE(makeScriptNotTheUsers());
  // Replaces PATH instead of extending it, so that a pkexec installed on the machine is not found
  // either.
  qputenv("PATH", folder.filePath("nothing-here").toUtf8());
  Run result = run(QStringLiteral("Uninstall"), scriptPath);
  // Only the beginning is compared, as the system's own error text follows.
  EXPECT_EQ(result.errors.rfind("Could not run uninstall.py\npkexec could not be started: ", 0), 0u)
      << result.errors;

  // pkexec can be found again, so a missing record now means that it was not called for an empty
  // script path.
  qputenv("PATH", folder.filePath("bin").toUtf8() + ":" + savedPath);
  result = run(QStringLiteral("Uninstall"), QString());
  EXPECT_FALSE(QFile::exists(record()));
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.errors.rfind("Could not run uninstall.py\n", 0), 0u) << result.errors;
}

TEST_F(UninstallerTest, APackageInstallIsRemovedByAptGetThroughPkexec) {
  ASSERT_NO_FATAL_FAILURE(useStandInPackageManager());
  // The user's own script would run without pkexec: the package comes first.
  qputenv("OWNED_PATH", scriptPath.toUtf8());
  // The listing is split at blanks, so each blank becomes the wildcard "?". "Lumi?vane's" stays
  // one word, and the shell then matches it to the existing file, which gives back the real path.
  qputenv("PACKAGE_FILES", scriptPath.toUtf8().replace(' ', '?'));
  const Run result = run(QStringLiteral("Uninstall"), scriptPath);
  // The absolute path is merely recorded here, so the machine's own apt-get is not run.
  EXPECT_EQ(recordedArguments(), (QStringList{"/usr/bin/apt-get", "remove", "--yes", "lumivane"}));
  EXPECT_FALSE(scriptRan());
  EXPECT_EQ(result.out,
            "Lumivane belongs to the package lumivane; removing it with apt-get remove lumivane\n"
            "The package lumivane was removed\n"
            "Lumivane was uninstalled; quitting\n");
  EXPECT_EQ(result.errors, "");
  expectRemovedNotice(result);
}

TEST_F(UninstallerTest, APackageWhoseFilesWereRemovedByHandIsStillRemovedByAptGet) {
  ASSERT_NO_FATAL_FAILURE(useStandInPackageManager());
  ASSERT_TRUE(QFile::remove(scriptPath));
  qputenv("OWNED_PATH", scriptPath.toUtf8());
  // The temporary folder exists and the two names under "gone" do not, hence "2 of the 3" in the
  // output. The "/." that heads the listing is not counted.
  qputenv("PACKAGE_FILES", (folder.path() + " " + folder.filePath("gone/uninstall.py") + " " +
                            folder.filePath("gone/lumivane"))
                               .toUtf8());
  const Run result = run(QStringLiteral("Uninstall"), scriptPath);
  EXPECT_EQ(recordedArguments(), (QStringList{"/usr/bin/apt-get", "remove", "--yes", "lumivane"}));
  EXPECT_EQ(result.out,
            "Lumivane belongs to the package lumivane; removing it with apt-get remove lumivane\n"
            "2 of the 3 files and folders of lumivane are missing already; the package manager "
            "removes its record\n"
            "The package lumivane was removed\n"
            "Lumivane was uninstalled; quitting\n");
  expectRemovedNotice(result);
}

TEST_F(UninstallerTest, WhatThePackageManagerRefusesIsShownAndNothingIsRemoved) {
  ASSERT_NO_FATAL_FAILURE(useStandInPackageManager());
  qputenv("OWNED_PATH", scriptPath.toUtf8());
  const std::string locked =
      "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (apt-get)";
  struct Case {
    const char* dependents;
    const char* status;
    std::string errors;
    bool pkexecUsed;
    std::string reason;
  };
  // The first refusal comes from the simulation, before any password is asked for: its status 0
  // would let a removal succeed if pkexec were called after all. The second comes from apt-get
  // itself, run through pkexec, and its message is passed on word for word.
  const Case cases[] = {
      {"lumivane-extras", "0", "", false,
       "Other packages depend on lumivane: lumivane-extras. apt-get remove lumivane would remove "
       "them too, so nothing was removed."},
      {"", "100", locked, true, locked},
  };
  for (const Case& refusal : cases) {
    SCOPED_TRACE(refusal.reason);
    QFile::remove(record());
    qputenv("DEPENDENTS", refusal.dependents);
    qputenv("PKEXEC_STATUS", refusal.status);
    qputenv("PKEXEC_ERRORS", QByteArray::fromStdString(refusal.errors));
    const Run result = run(QStringLiteral("Uninstall"), scriptPath);
    EXPECT_FALSE(result.removed);
    EXPECT_EQ(QFile::exists(record()), refusal.pkexecUsed);
    EXPECT_FALSE(scriptRan());
    EXPECT_EQ(result.errors, "Could not remove the package lumivane\n" + refusal.reason + "\n");
    ASSERT_EQ(result.dialogs.size(), 2u);
    EXPECT_EQ(result.dialogs[1].detail, QString::fromStdString(refusal.reason));
  }
}

// Without a polkit agent (or daemon) pkexec cannot ask: the notice names the command to run
// instead, the package's or the script's, in place of pkexec's own message.
TEST_F(UninstallerTest, WherePkexecCannotAskTheNoticeNamesTheCommandToRun) {
  const char* noDaemon =
      "Error getting authority: Error initializing authority: Could not connect: No such file or "
      "directory";
  const char* noAgent = "Error executing command as another user: No authentication agent found.";
  const std::string cannotAsk =
      "Lumivane cannot ask for the administrator password here, as no password dialog (polkit "
      "authentication agent) is running. To uninstall it, run this command in a terminal: ";
  ASSERT_NO_FATAL_FAILURE(makeScriptNotTheUsers());
  // The script's path has blanks, quotes and a $: one word for the shell, as it stands.
  const std::string quotedScript =
      "'" + QString(scriptPath).replace("'", "'\\''").toStdString() + "'";
  // All failures in this test share status 127, so only the error text can tell a pkexec that
  // cannot ask from one that refuses.
  qputenv("PKEXEC_STATUS", "127");
  for (const char* pkexecSays : {noDaemon, noAgent}) {
    SCOPED_TRACE(pkexecSays);
    qputenv("PKEXEC_ERRORS", pkexecSays);
    const Run result = run(QStringLiteral("Uninstall"), scriptPath);
    EXPECT_FALSE(result.removed);
    // Within single quotes a shell takes blanks, double quotes and $ literally. Only the single
    // quote needs care: it closes the word, adds an escaped quote and opens it again, so vane's
    // becomes vane'\''s.
    const std::string reason = cannotAsk + "sudo " + quotedScript;
    EXPECT_EQ(result.errors, "Could not run uninstall.py\n" + reason + "\n");
    ASSERT_EQ(result.dialogs.size(), 2u);
    EXPECT_EQ(result.dialogs[1].text, "Lumivane could not be uninstalled.");
    EXPECT_EQ(result.dialogs[1].detail, QString::fromStdString(reason));
  }

  // From here on a package owns the script, so the advice changes from running the script to
  // removing the package. Status 127 is still set from above.
  ASSERT_NO_FATAL_FAILURE(useStandInPackageManager());
  qputenv("OWNED_PATH", scriptPath.toUtf8());
  qputenv("PKEXEC_ERRORS", noDaemon);
  const Run result = run(QStringLiteral("Uninstall"), scriptPath);
  EXPECT_FALSE(result.removed);
  const std::string reason = cannotAsk + "sudo apt remove lumivane";
  EXPECT_EQ(result.errors, "Could not remove the package lumivane\n" + reason + "\n");
  ASSERT_EQ(result.dialogs.size(), 2u);
  EXPECT_EQ(result.dialogs[1].detail, QString::fromStdString(reason));

  // Any other failure of pkexec's own (status 127) is shown as it said it.
  qputenv("PKEXEC_ERRORS", "Error executing command as another user: Not authorized");
  const Run refused = run(QStringLiteral("Uninstall"), scriptPath);
  ASSERT_EQ(refused.dialogs.size(), 2u);
  EXPECT_EQ(refused.dialogs[1].detail, "Error executing command as another user: Not authorized");
}

}  // namespace
