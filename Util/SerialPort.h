#ifndef CORVANE_UTIL_SERIALPORT_H
#define CORVANE_UTIL_SERIALPORT_H

#include <cstdint>
#include <string>
#include <termios.h>

#include "Util/AtomicFlag.h"

// A serial device in raw mode with time-limited reads. It belongs to one
// serial driver and is used only from that driver's device thread; no lock.
// It never logs: failures leave a text for GetError.
class CSerialPort
{
  public:
    // One entry of the rate table: a rate in baud and its termios speed code.
    struct SBaudRate
    {
        int rate;
        int code;
    };

    // The supported rates, ended by {-1, -1}.
    static const SBaudRate baudrates[];

    // stop: the owning thread's stop flag; a write waiting for a controller
    // that no longer reads gives up when it is set. May be null.
    explicit CSerialPort(const CAtomicFlag* stop = nullptr);
    ~CSerialPort();
    CSerialPort(const CSerialPort&)            = delete;
    CSerialPort& operator=(const CSerialPort&) = delete;

    // True once the device file is open, even when the line set-up after that
    // failed; HasError tells. parity: 0 none, 1 even, 2 odd.
    bool        Open(std::string name, int baudrate, int databits, int stopbits, int parity);
    void        Close();
    // size bytes within usecs microseconds (negative: no limit); -1 on failure.
    int         Read(unsigned char* data, int size, int64_t usecs);
    int         Write(unsigned char* data, int size);
    bool        HasError();
    std::string GetError();
    int         IntToRate(int baudrate);

    // Steps of Open: the rate goes into m_options only, SetPortOptions writes
    // everything to the device.
    bool SetBaudRate(int baudrate);
    bool SetPortOptions(int databits, int stopbits, int parity);

    // Public: the owning driver switches m_debug on right after Open.
    int         m_fd;      // -1 when closed
    std::string m_error;   // text of the last failure, empty when none
    std::string m_name;    // the device path; starts GetError and the debug lines
    bool        m_debug;   // dump completed reads and writes as hex on stdout
    termios     m_options; // the device's settings as read by Open

  private:
    const CAtomicFlag* m_stop;

    void Dump(bool written, const unsigned char* data, int size);
};

#endif
