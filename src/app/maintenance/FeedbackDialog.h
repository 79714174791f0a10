#pragma once

#include <QDialog>
#include <QNetworkReply>
#include <QPointer>
#include <QString>

class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QNetworkAccessManager;
class QPlainTextEdit;
class QPushButton;

namespace lv::ui {

// "Send Feedback": a message and an optional e-mail address, posted as JSON
//   {"message": "...", "email": "...", "version": "0.1.0"}
// to the build's feedback address. The dialog says whether the server received it; until then,
// and after any failure, everything typed stays in the dialog (also when it is closed and opened
// again). Main thread only.
class FeedbackDialog : public QDialog {
 public:
  struct Options {
    QString url;  // empty: sending is not configured
    int timeoutMs = 20000;
  };
  static Options defaultOptions();

  FeedbackDialog();
  explicit FeedbackDialog(Options options);
  ~FeedbackDialog() override;

  // Shows the dialog in front of every other window.
  void present();
  void send();

  QPlainTextEdit* messageField() const { return message; }
  QLineEdit* emailField() const { return email; }
  QPushButton* sendButton() const { return sendAction; }
  QLabel* statusLabel() const { return status; }
  bool isSending() const { return reply != nullptr; }

 private:
  void updateSendButton();
  void finishSending();

  Options options;
  QPlainTextEdit* message;
  QLineEdit* email;
  QLabel* status;
  QDialogButtonBox* buttons;
  QPushButton* sendAction;
  QNetworkAccessManager* network;
  QPointer<QNetworkReply> reply;
};

}  // namespace lv::ui
