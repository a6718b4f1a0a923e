#ifndef CORVANE_TESTS_UNIXPEER_H
#define CORVANE_TESTS_UNIXPEER_H

#include <string>

// A plain blocking Unix stream socket client, written independently of the
// code under test, to play the receiver's user interface.
class UnixPeer
{
  public:
    UnixPeer() : m_fd(-1) {}
    ~UnixPeer() { Close(); }
    UnixPeer(const UnixPeer&)            = delete;
    UnixPeer& operator=(const UnixPeer&) = delete;

    // False when nothing listens on path. A timeoutms above 0 bounds the
    // connect (a full backlog makes it wait) and every send.
    bool Connect(const std::string& path, int timeoutms = 0);
    int  Fd() const { return m_fd; }
    // The whole text in one write.
    bool Send(const std::string& bytes);
    // True when the other side closed the connection within timeoutms.
    bool WaitClosed(int timeoutms);
    void Close();

  private:
    int m_fd;
};

// One message as the user interface sends it: connect, one write, close.
// Messages sent this way are handled one by one and in order. A timeoutms
// above 0 bounds the connect and the write.
bool SendControl(const std::string& path, const std::string& message, int timeoutms = 0);

#endif
