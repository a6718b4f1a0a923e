#ifndef CORVANE_GRABBER_GUISOCKET_H
#define CORVANE_GRABBER_GUISOCKET_H

#include <string>

#include "Util/AtomicFlag.h"
#include "Util/Mutex.h"
#include "Util/Thread.h"

class CClient;
class CCorvane;
class CGrabber;

// Where the control socket listens: "/tmp/corvane.sock" unless a test
// process has chosen a path of its own before any thread runs.
const char* GuiSocketPath();
void        SetGuiSocketPath(const std::string& path);

// The control channel of the receiver's user interface and the holder of the
// current run mode and live settings. Its thread changes them; the main
// thread reads them without a lock. The local client and the grabber are
// registered by the main thread and used here only under m_registrylock.
class CGuiSocket : public CThread
{
  public:
    explicit CGuiSocket(CCorvane* corvane);
    ~CGuiSocket();

    void Process() override;
    // Stops the thread's loop and wakes it wherever it waits; never blocks.
    void Close();
    void Write(int fd, const char* buffer, int size);

    // One received message; the thread body calls it for every read.
    void HandleMessage(const char* message);

    // Registration by the main thread. The lock is the one that guards the
    // client's lights; a message that is using the old object has finished
    // with it when these return. A local client takes the speed of the last
    // "speed" message that the lights took, if there was one.
    void SetLocalClient(CClient* client, CMutex* lightlock);
    void SetGrabber(CGrabber* grabber);

    CAtomicInt m_colorsequence;
    CAtomicInt m_staticcolor;
    CAtomicInt m_brightness;
    CAtomicInt m_mode;        // 0 server, 1 static, 2 grabber, 3 RGB test, 4 fader, 5 rainbow, 100 idle
    CClient*   m_localclient; // under m_registrylock
    CGrabber*  m_grabber;     // under m_registrylock
    CCorvane*  m_corvane;

  private:
    void HandleGrabberMessage(const std::string& w0, const std::string& w1);
    // A "speed" message's value to the running local client, and kept for
    // later ones when keep is set.
    void SetLocalSpeed(const std::string& w1, bool keep);
    // The speed to the local client's lights; under m_registrylock.
    void ApplyLocalSpeed(float speed);
    void ServeConnection(int fd);
    // Waits until fd is readable; false when woken for a stop instead.
    bool WaitReadable(int fd);
    void Wake();

    CMutex  m_registrylock;
    CMutex* m_lightlock; // the main-loop lock, handed over with the local client
    // The last taken "speed" message's, for the local clients of later
    // runs too; under m_registrylock.
    float   m_localspeed;
    bool    m_haslocalspeed;
    int     m_wakepipe[2];
};

#endif
