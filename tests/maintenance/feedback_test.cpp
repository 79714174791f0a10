/*
 * Drives the feedback dialog through its own fields and button, then checks what a loopback HTTP
 * server received and what the status line says. Sending is asynchronous: a click starts it, and
 * waitUntil lets the event loop run until isSending() turns false, after which the recorded
 * request and the label can be read. The tests cover a received message, three kinds of failure, a
 * missing server address and a refused e-mail address.
 */
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include "http_test_server.h"
#include "maintenance/FeedbackDialog.h"
#include "qt_test_helpers.h"

using lv::testing::HttpTestServer;
using lv::testing::waitUntil;
using lv::ui::FeedbackDialog;

namespace {

void type(FeedbackDialog& dialog, const QString& message, const QString& email) {
  dialog.messageField()->setPlainText(message);
  dialog.emailField()->setText(email);
}

TEST(FeedbackDialog, PostsTheMessageAsJsonAndSaysItWasReceived) {
  HttpTestServer server;
  // A 204 answer has no body, so success has to be judged by the status alone.
  server.answer("/feedback", {204, {}});
  FeedbackDialog dialog({server.url("/feedback")});
  dialog.present();
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_FALSE(dialog.sendButton()->isEnabled());  // nothing typed yet
  // The quotes, the dash and the accented letters show that JSON escaping and UTF-8 bring the text
  // through unchanged.
  type(dialog, QStringLiteral("The zoom slider \"jumps\" — ünïcode too"),
       QStringLiteral("me@example.org"));
  ASSERT_TRUE(dialog.sendButton()->isEnabled());
  dialog.sendButton()->click();
  ASSERT_TRUE(waitUntil([&] { return !dialog.isSending(); }));

  ASSERT_EQ(server.requests().size(), 1);
  EXPECT_EQ(server.requests()[0].method, "POST");
  const QJsonObject body = QJsonDocument::fromJson(server.requests()[0].body).object();
  EXPECT_EQ(body.value("message").toString(), "The zoom slider \"jumps\" — ünïcode too");
  EXPECT_EQ(body.value("email").toString(), "me@example.org");
  EXPECT_EQ(body.value("version").toString(), LUMIVANE_VERSION);
  EXPECT_EQ(dialog.statusLabel()->text(), "Thank you! Your feedback was received.");
  EXPECT_TRUE(dialog.messageField()->toPlainText().isEmpty());
}

TEST(FeedbackDialog, FailureSaysWhyAndKeepsEverythingTyped) {
  HttpTestServer server;
  server.answer("/broken", {500, "oops"});
  server.answer("/silent", {200, {}, true});
  struct Case {
    QString url;
    const char* reason;
  };
  const Case cases[] = {
      {server.url("/broken"), "answered with HTTP status 500"},
      {server.url("/silent"), "did not answer in time"},
      {HttpTestServer::unreachableUrl(), "could not be reached"},
  };
  for (const Case& failure : cases) {
    SCOPED_TRACE(failure.reason);
    // Only the silent server has to run into the time limit, so it gets 500 ms. The others get
    // 15000 ms, which keeps a slow machine from turning their reason into a timeout. The wait of
    // 20000 ms below is longer than both.
    const bool silent = std::string(failure.reason).find("in time") != std::string::npos;
    FeedbackDialog dialog({failure.url, silent ? 500 : 15000});
    type(dialog, QStringLiteral("Please keep this."), QStringLiteral("me@example.org"));
    dialog.sendButton()->click();
    EXPECT_TRUE(dialog.isSending());
    EXPECT_FALSE(dialog.sendButton()->isEnabled());
    ASSERT_TRUE(waitUntil([&] { return !dialog.isSending(); }, 20000));
    EXPECT_TRUE(dialog.statusLabel()->text().contains(failure.reason))
        << dialog.statusLabel()->text().toStdString();
    EXPECT_TRUE(dialog.statusLabel()->text().contains("Your message is kept"));
    EXPECT_EQ(dialog.messageField()->toPlainText(), "Please keep this.");
    EXPECT_EQ(dialog.emailField()->text(), "me@example.org");
    EXPECT_TRUE(dialog.sendButton()->isEnabled());
  }
}

TEST(FeedbackDialog, WithoutAnAddressItSaysSoAndSendsNothing) {
  FeedbackDialog dialog({QString()});
  type(dialog, QStringLiteral("Hello"), QString());
  EXPECT_FALSE(dialog.sendButton()->isEnabled());
  // The disabled button cannot be clicked, so send() is called directly to show that it refuses by
  // itself.
  dialog.send();
  EXPECT_FALSE(dialog.isSending());
  EXPECT_TRUE(dialog.statusLabel()->text().contains("not set up in this build"));
  EXPECT_EQ(dialog.messageField()->toPlainText(), "Hello");
}

TEST(FeedbackDialog, AnAddressThatIsNotAnEmailAddressIsNotSent) {
  HttpTestServer server;
  server.answer("/feedback", {200, {}});
  FeedbackDialog dialog({server.url("/feedback")});
  type(dialog, QStringLiteral("Hello"), QStringLiteral("not an address"));
  dialog.sendButton()->click();
  EXPECT_FALSE(dialog.isSending());
  EXPECT_TRUE(dialog.statusLabel()->text().contains("does not look like an e-mail address"));
  // The condition never holds, so this only runs the event loop for 100 ms, time for a request
  // sent by mistake to reach the server.
  waitUntil([] { return false; }, 100);
  EXPECT_TRUE(server.requests().isEmpty());
}

}  // namespace
