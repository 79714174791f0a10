/*
 * Serves canned HTTP answers over loopback sockets, driven by Qt signals in the test's thread.
 * Each connection gets a handler that gathers bytes until a whole request is there, records it,
 * looks up the answer by path and closes the connection after writing. Nothing is served unless
 * the event loop runs.
 */
#include "http_test_server.h"

#include <QHostAddress>
#include <memory>

namespace lv::testing {

HttpTestServer::HttpTestServer() {
  // Port 0 lets the system choose a free port, which url() reads back.
  server.listen(QHostAddress::LocalHost, 0);
  QObject::connect(&server, &QTcpServer::newConnection, [this] {
    while (QTcpSocket* socket = server.nextPendingConnection()) serve(socket);
  });
}

QString HttpTestServer::url(const QString& path) const {
  return QStringLiteral("http://127.0.0.1:%1%2").arg(server.serverPort()).arg(path);
}

QString HttpTestServer::unreachableUrl() {
  // Listening for a moment finds a free port; once it is closed again, a connection to it is
  // normally refused.
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost, 0);
  const quint16 port = probe.serverPort();
  probe.close();
  return QStringLiteral("http://127.0.0.1:%1/feed.json").arg(port);
}

void HttpTestServer::serve(QTcpSocket* socket) {
  // A request may arrive in several pieces, so its bytes are kept between readyRead signals. The
  // handler's copy of the pointer keeps the buffer alive.
  auto buffer = std::make_shared<QByteArray>();
  QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
  QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
    buffer->append(socket->readAll());
    const qsizetype headerEnd = buffer->indexOf("\r\n\r\n");
    if (headerEnd < 0) return;
    const QByteArray head = buffer->left(headerEnd);
    qint64 length = 0;
    for (const QByteArray& line : head.split('\n')) {
      if (line.toLower().startsWith("content-length:"))
        length = line.mid(15).trimmed().toLongLong();
    }
    // The 4 is the blank line that ends the headers: with headerEnd at 100 and a length of 20, 124
    // bytes must be there.
    if (buffer->size() < headerEnd + 4 + length) return;
    const QList<QByteArray> requestLine = head.left(head.indexOf("\r\n")).split(' ');
    Request request{requestLine.value(0), requestLine.value(1), buffer->mid(headerEnd + 4, length)};
    received.append(request);
    buffer->clear();

    const Answer answer = answers.value(request.path, Answer{404, "not here"});
    if (answer.neverAnswer) return;
    // Announcing more than the body holds makes the closed connection a transfer cut short.
    const qint64 announced =
        answer.announcedLength >= 0 ? answer.announcedLength : answer.body.size();
    QByteArray response = "HTTP/1.1 " + QByteArray::number(answer.status) + " Answer\r\n" +
                          "Content-Type: application/json\r\nConnection: close\r\n" +
                          "Content-Length: " + QByteArray::number(announced) + "\r\n\r\n" +
                          answer.body;
    socket->write(response);
    socket->disconnectFromHost();
  });
}

}  // namespace lv::testing
