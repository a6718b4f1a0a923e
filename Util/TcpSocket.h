#ifndef CORVANE_UTIL_TCPSOCKET_H
#define CORVANE_UTIL_TCPSOCKET_H

#include <string>
#include <vector>

// Results of every socket operation that can fail.
constexpr int SOCKET_FAILED    = 0; // LastError tells why
constexpr int SOCKET_OK        = 1;
constexpr int SOCKET_TIMED_OUT = 2; // a wait ran out; LastError tells which

// A byte buffer for socket reads and writes whose payload is always followed
// by one 0 byte, so that received text can be handed on as a C string. Once
// set or cleared, Size is the payload length plus 1; a buffer that was never
// set holds nothing (Size 0, Bytes null). Plain data: one thread at a time.
class CTcpData
{
  public:
    void  Clear();
    // A negative size counts as 0.
    void  CopyData(const char* data, int size, bool append);
    void  SetData(const std::string& data, bool append);
    void  SetData(const unsigned char* data, int size, bool append);
    char* Bytes();
    int   Size() const;

  private:
    std::vector<char> m_data;
};

// Non-blocking IPv4 stream socket whose waits are bounded by a per-socket
// time-out in microseconds. One socket object is used by one thread at a
// time; it never logs, failures leave a text for LastError.
class CTcpSocket
{
  public:
    CTcpSocket();
    virtual ~CTcpSocket();
    CTcpSocket(const CTcpSocket&)            = delete;
    CTcpSocket& operator=(const CTcpSocket&) = delete;

    // Only the subclasses know how to open; the base always fails.
    virtual int Open(const std::string& address, int port, int usectimeout);
    // -1 when already closed, else the result of close.
    int         Close();
    int         SetNonBlock(bool nonblock);
    int         SetKeepalive();
    // TCP_NODELAY decides the result; a keepalive failure only leaves its text.
    int         SetSockOptions();
    // what names the operation in the time-out text: "Accept", "Connect",
    // "Read" or "Write".
    int         WaitForSocket(bool write, const std::string& what);

    std::string Address() const { return m_address; }
    int         Port() const { return m_port; }
    int         Handle() const { return m_sock; }
    std::string LastError() const { return m_error; }

  protected:
    std::string PeerText() const;
    // prefix, with withpeer the address:port and a blank, then errno's text.
    void        SetSystemError(const char* prefix, bool withpeer = false);

    std::string m_address;     // as given to Open, the peer's after Accept, "*" for any interface
    std::string m_error;       // last failure; kept across Close and later successes
    int         m_sock;        // -1 when closed
    int         m_usectimeout; // limit of every wait; below 1 means none
    int         m_port;
};

// A connection: opened by connecting, or filled by CTcpServerSocket::Accept.
class CTcpClientSocket : public CTcpSocket
{
  public:
    int Open(const std::string& address, int port, int usectimeout) override;
    // Adopts a connected descriptor; the time-out stays as it was.
    int SetInfo(const std::string& address, int port, int sock);
    // Everything that has arrived, in one call; data is cleared first.
    int Read(CTcpData& data);
    // The payload of data without its trailing 0 byte.
    int Write(CTcpData& data);
};

// A listening socket; Open never times out.
class CTcpServerSocket : public CTcpSocket
{
  public:
    int Open(const std::string& address, int port, int usectimeout) override;
    // The new descriptor belongs to socket even when this fails.
    int Accept(CTcpClientSocket& socket);
};

#endif
