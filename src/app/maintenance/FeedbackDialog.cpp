/*
 * Builds a form for a message and an optional address, posts them as JSON over HTTP and reports
 * the outcome in a status line. Typing, sending and finishing each lead to updateSendButton, which
 * derives the button's state from the address, the text and `reply`. A non-null `reply` marks a
 * request under way: send sets it and finishSending clears it, so one request runs at a time.
 * Everything is asynchronous, so the dialog may be closed and reopened while it waits.
 */
#include "maintenance/FeedbackDialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

#include "maintenance/WindowActivation.h"

namespace lv::ui {
namespace {

constexpr int kLongestMessage = 20000;

// The timeout is tested before the HTTP status, because a transfer cut off halfway may already
// have received one. A reply without any status never got as far as an HTTP answer, so there the
// network error text is quoted.
QString failureSentence(const QNetworkReply& reply) {
  const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (reply.error() == QNetworkReply::OperationCanceledError ||
      reply.error() == QNetworkReply::TimeoutError) {
    return QStringLiteral("the feedback server did not answer in time");
  }
  if (status.isValid()) {
    return QStringLiteral("the feedback server answered with HTTP status %1").arg(status.toInt());
  }
  return QStringLiteral("the feedback server could not be reached (%1)").arg(reply.errorString());
}

}  // namespace

FeedbackDialog::Options FeedbackDialog::defaultOptions() {
  return Options{QStringLiteral(LUMIVANE_FEEDBACK_URL)};
}

FeedbackDialog::FeedbackDialog() : FeedbackDialog(defaultOptions()) {}

FeedbackDialog::FeedbackDialog(Options options)
    : options(std::move(options)), network(new QNetworkAccessManager(this)) {
  setWindowTitle(QStringLiteral("Send Feedback"));
  auto* intro = new QLabel(QStringLiteral("Tell us what works, what does not, and what you miss."));
  intro->setWordWrap(true);
  message = new QPlainTextEdit;
  message->setPlaceholderText(QStringLiteral("Your message"));
  email = new QLineEdit;
  email->setPlaceholderText(QStringLiteral("Optional: for an answer"));
  status = new QLabel;
  status->setWordWrap(true);
  // The status line repeats the typed address and network error texts; as plain text, any markup
  // in them is shown literally.
  status->setTextFormat(Qt::PlainText);
  buttons = new QDialogButtonBox;
  sendAction = buttons->addButton(QStringLiteral("Send"), QDialogButtonBox::AcceptRole);
  buttons->addButton(QDialogButtonBox::Close);

  auto* form = new QFormLayout;
  form->addRow(QStringLiteral("E-mail address:"), email);
  auto* layout = new QVBoxLayout(this);
  // Adding the widgets to the layouts makes the dialog their parent, which deletes them with it;
  // the member pointers own nothing.
  layout->addWidget(intro);
  layout->addWidget(message, 1);
  layout->addLayout(form);
  layout->addWidget(status);
  layout->addWidget(buttons);
  resize(460, 340);

  // Accepting would close the dialog; sending keeps it open to show the answer.
  connect(sendAction, &QPushButton::clicked, this, [this] { send(); });
  // Hiding keeps the widgets and a request under way, so the text is still there at the next
  // present().
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::hide);
  connect(message, &QPlainTextEdit::textChanged, this, [this] { updateSendButton(); });

  // The member is meant here: the constructor's parameter of the same name has been moved from.
  if (this->options.url.isEmpty()) {
    status->setText(QStringLiteral(
        "Sending feedback is not set up in this build of Lumivane: it has no feedback address."));
  }
  updateSendButton();
}

FeedbackDialog::~FeedbackDialog() {
  // abort() emits finished at once. Without disconnecting first, finishSending would run on a
  // dialog that is being destroyed.
  if (reply) {
    reply->disconnect();
    reply->abort();
  }
}

void FeedbackDialog::present() { bringToFront(this); }

void FeedbackDialog::updateSendButton() {
  // Must be called after each change of `reply`; changes of the text arrive through textChanged.
  sendAction->setEnabled(!options.url.isEmpty() && !reply &&
                         !message->toPlainText().trimmed().isEmpty());
}

void FeedbackDialog::send() {
  // send() is public, so it checks for itself what the disabled button otherwise prevents.
  if (options.url.isEmpty() || reply) return;
  const QString text = message->toPlainText();
  const QString address = email->text().trimmed();
  if (text.trimmed().isEmpty()) return;
  // The size counts UTF-16 units of the untrimmed text. An emoji usually takes two, so 10001 of
  // them make 20002 and are refused.
  if (text.size() > kLongestMessage) {
    status->setText(QStringLiteral("Your message is longer than %1 characters; please shorten it.")
                        .arg(kLongestMessage));
    return;
  }
  static const QRegularExpression emailPattern(QStringLiteral("^[^@\\s]+@[^@\\s]+\\.[^@\\s]+$"));
  if (!address.isEmpty() && !emailPattern.match(address).hasMatch()) {
    status->setText(QStringLiteral("“%1” does not look like an e-mail address.").arg(address));
    return;
  }

  QJsonObject body{{QStringLiteral("message"), text},
                   {QStringLiteral("email"), address},
                   {QStringLiteral("version"), QStringLiteral(LUMIVANE_VERSION)}};
  QNetworkRequest request{QUrl(options.url)};
  request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
  request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("Lumivane/" LUMIVANE_VERSION));
  // The limit applies to a stretch without any bytes transferred, not to the whole request.
  request.setTransferTimeout(options.timeoutMs);
  reply = network->post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
  // The answer's body is not needed; reading it as it comes keeps a large one from piling up.
  connect(reply, &QNetworkReply::readyRead, reply,
          [current = reply.data()] { current->readAll(); });
  connect(reply, &QNetworkReply::finished, this, [this] { finishSending(); });
  status->setText(QStringLiteral("Sending…"));
  updateSendButton();
}

void FeedbackDialog::finishSending() {
  QNetworkReply* finished = reply;
  // Cleared before anything else, because message->clear() below triggers updateSendButton, which
  // reads it. The reply is deleted later since this runs inside its own finished signal.
  reply = nullptr;
  if (!finished) return;
  finished->deleteLater();
  // HTTP error statuses such as 404 or 500 count as errors here too, so the text is cleared only
  // after a successful answer.
  if (finished->error() == QNetworkReply::NoError) {
    message->clear();
    status->setText(QStringLiteral("Thank you! Your feedback was received."));
  } else {
    status->setText(QStringLiteral("Your feedback was not sent: %1. Your message is kept here; "
                                   "please try again later.")
                        .arg(failureSentence(*finished)));
  }
  updateSendButton();
}

}  // namespace lv::ui
