#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <functional>

namespace lv::testing {

// A small HTTP/1.1 server on the loopback interface, in the test's own event loop. Each path
// gets a canned answer; every request is recorded.
class HttpTestServer {
 public:
  struct Answer {
    int status = 200;
    QByteArray body;
    bool neverAnswer = false;     // reads the request, then says nothing
    qint64 announcedLength = -1;  // a Content-Length other than the body's: cut short
  };
  struct Request {
    QByteArray method;
    QByteArray path;
    QByteArray body;
  };

  HttpTestServer();
  QString url(const QString& path) const;
  void answer(const QByteArray& path, Answer answer) { answers[path] = std::move(answer); }
  const QList<Request>& requests() const { return received; }

  // An address where nothing listens.
  static QString unreachableUrl();

 private:
  void serve(QTcpSocket* socket);

  QTcpServer server;
  QMap<QByteArray, Answer> answers;
  QList<Request> received;
};

}  // namespace lv::testing
