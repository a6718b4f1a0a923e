#ifndef CORVANE_TESTS_USBVM_GUESTRIG_H
#define CORVANE_TESTS_USBVM_GUESTRIG_H

// The pieces the checks inside the USB VM work with: the gadgets and what
// they recorded, the USB devices the guest kernel made of them, the daemon
// as a child process with its log, and a light-server client. All of it runs
// on the check program's one thread.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/Loopback.h"

using Bytes = std::vector<unsigned char>;

std::string Hex(const Bytes& bytes);

// One transfer as the gadget received it.
struct SRecord
{
    int64_t time; // GetTimeMicros() of its arrival
    Bytes   data;
};

// A gadget built by the guest's init on configfs: its UDC binding is the
// plug, its record file what the host sent to it.
struct SGadget
{
    std::string name;   // configfs directory under usb_gadget
    std::string udc;    // dummy_udc.N it is bound to when plugged in
    std::string serial; // serial-number string
    unsigned    vendor;
    unsigned    product;
    bool        hid; // Lightpack stand-in: usbhid binds to it

    bool                 Plug() const;
    bool                 Unplug() const;
    bool                 Plugged() const; // bound to its UDC
    // Hold: the gadget leaves the next transfer pending (see UsbGadget.cpp);
    // Held: it does so now; Release: it goes on.
    void                 Hold() const;
    bool                 Held() const;
    void                 Release() const;
    std::vector<SRecord> Records() const; // everything received since boot
    // The device the guest's host side enumerated from it, "" while there is none.
    std::string          SysfsName() const;
    int                  Bus() const;     // -1 while not enumerated
    int                  Address() const; // -1 while not enumerated
    bool                 UsbhidBound() const;
};

// The daemon with its standard output and error in a file.
class CDaemon
{
  public:
    // Writes the configuration and starts binary with "-m 0 -c" on it.
    bool                     Start(const std::string& binary, const std::string& config, const std::string& dir);
    bool                     Terminate(int timeoutms); // SIGTERM, then waits; false when it did not end in time
    bool                     Running();
    int                      ExitStatus() const { return m_status; } // as waitpid gives it
    pid_t                    Pid() const { return m_pid; }
    int                      OpenDescriptors() const; // entries in /proc/PID/fd
    std::vector<std::string> DescriptorTargets() const;

    std::vector<std::string> LogLines() const;
    // Index of the first line at or after from that contains text, -1 none.
    int                      FindLine(const std::string& text, size_t from = 0) const;
    bool                     WaitLine(const std::string& text, int timeoutms, size_t from = 0) const;
    void                     PrintTail(size_t lines) const;
    ~CDaemon();

  private:
    pid_t       m_pid    = -1;
    int         m_status = -1;
    std::string m_log;
};

// A light-server client on the loopback interface.
class CLightClient
{
  public:
    bool Connect(int port, int timeoutms);
    bool Send(const std::string& line); // one line, newline added
    void Close();

  private:
    LoopbackPeer m_peer;
};

#endif
