#ifndef CORVANE_TESTS_LOOPBACK_H
#define CORVANE_TESTS_LOOPBACK_H

#include <string>

// Plain blocking BSD sockets on 127.0.0.1, written independently of the code
// under test, so that they can play its peer.

// A listening socket on 127.0.0.1 and a free port chosen by the system.
class LoopbackListener
{
  public:
    LoopbackListener();
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&)            = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    int  Port() const { return m_port; }
    int  Fd() const { return m_fd; }
    // The next connection's descriptor, or -1 after timeoutms.
    int  Accept(int timeoutms);
    void Close();

  private:
    int m_fd;
    int m_port;
};

// A connected TCP peer; closes its descriptor on destruction.
class LoopbackPeer
{
  public:
    explicit LoopbackPeer(int fd = -1) : m_fd(fd) {}
    ~LoopbackPeer() { Close(); }
    LoopbackPeer(const LoopbackPeer&)            = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    // Connects to 127.0.0.1:port; false when refused.
    bool        Connect(int port);
    int         Fd() const { return m_fd; }
    // The port of this end, as the server names the client.
    int         LocalPort() const;
    bool        Send(const std::string& text);
    // Reads until text holds a line feed-terminated line, then returns that
    // line with its line feed; empty after timeoutms or when the peer closed.
    std::string ReadLine(int timeoutms);
    // Everything that arrives until the connection has been quiet for quietms.
    std::string ReadAll(int quietms);
    // True when the peer closed the connection within timeoutms.
    bool        WaitClosed(int timeoutms);
    // Closes with a reset instead of an orderly end.
    void        Reset();
    void        Close();

  private:
    int         m_fd;
    std::string m_buffer;
};

// A port on 127.0.0.1 on which nothing listens (it was free a moment ago).
int UnusedLoopbackPort();

#endif
