/*
 * Clicks through modal message boxes from a 10 ms timer and keeps a record of each for later
 * checks. The timer fires inside the nested event loop of an open dialog, so the object must exist
 * before the code that opens one is called. An empty record marks the next box as the
 * confirmation.
 */
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <vector>

// Answers the uninstall dialogs as a user would: the first with the button titled
// `confirmationAnswer`, every later one (a notice) with its only button. Keeps what each showed.
class DialogAnswers {
 public:
  struct Shown {
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString text, detail, defaultButton, escapeButton;
    QStringList buttons;
  };

  explicit DialogAnswers(QString confirmationAnswer) : answer(std::move(confirmationAnswer)) {
    QObject::connect(&poll, &QTimer::timeout, [this] { answerOpenDialog(); });
    poll.start(10);
  }

  std::vector<Shown> shown;

 private:
  void answerOpenDialog() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || box == answered) return;
    // Set before the click, so a later tick that finds the same box still open does nothing. The
    // QPointer turns null when the box is destroyed, and a new box is then handled afresh.
    answered = box;
    Shown seen;
    seen.icon = box->icon();
    seen.text = box->text();
    seen.detail = box->informativeText();
    seen.defaultButton = box->defaultButton() ? box->defaultButton()->text() : QString();
    seen.escapeButton = box->escapeButton() ? box->escapeButton()->text() : QString();
    for (QAbstractButton* button : box->buttons()) seen.buttons << button->text();
    const bool confirmation = shown.empty();
    shown.push_back(seen);
    for (QAbstractButton* button : box->buttons()) {
      if (!confirmation || button->text() == answer) {
        button->click();
        return;
      }
    }
  }

  QString answer;
  QPointer<QMessageBox> answered;
  QTimer poll;
};
