#ifndef CORVANE_SERVER_MAINLOOP_H
#define CORVANE_SERVER_MAINLOOP_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Util/MessageQueue.h"
#include "Util/Mutex.h"
#include "Util/TcpSocket.h"
#include "server/Device.h"
#include "server/Light.h"

class CCorvane;
class CFlagManager;
class CGuiSocket;

// One light-server client: its connection, its received lines, its priority
// and its own copy of the lights. A listed client's priority, connect time
// and lights are guarded by the main-loop lock.
class CClient
{
  public:
    CClient();

    void InitLights(std::vector<CLight>& lights);
    int  LightNameToInt(const std::string& name);
    // The log lines that a client's own lines cause, by kind.
    enum LogKind
    {
      kRefusedLine,
      kHelloLine,
      kPriorityLine,
      kLogKinds
    };
    // Counts a line of the kind; true while it is one of the kind's first
    // kLoggedLines, which are logged one by one. The rest are logged as one
    // count when the client goes, so a client cannot fill the log.
    bool    CountLine(LogKind kind);
    // The lines of a kind past the ones logged one by one.
    int64_t Unlogged(LogKind kind) const;

    static constexpr int kLoggedLines = 10;

    CTcpClientSocket           m_socket;
    CMessageQueue              m_messagequeue;
    int                        m_priority;    // 0..254 active, lower wins; 255 inactive
    int64_t                    m_connecttime; // when it became active, -1 not yet
    std::vector<CLight>        m_lights;
    std::map<std::string, int> m_lightnames;
    bool                       m_winning;          // scratch of the merge, under the main-loop lock
    int64_t                    m_lines[kLogKinds]; // of each kind so far; main thread only
};

// The light server and the run-mode loop of the main thread. The client
// list, the clients' lights and the live adjust are guarded by m_mutex;
// device threads take it in FillChannels, every other entry runs on the
// main thread unless said otherwise.
class CMainLoop
{
  public:
    CMainLoop(std::vector<CLight>& lights, CFlagManager& flags, CCorvane* corvane, CGuiSocket& gui);
    ~CMainLoop();

    // Serves the run mode the control socket holds until g_stop is set.
    void Process();

    // Protocol handling; false means the client is to be dropped.
    bool HandleMessages(CClient* client);
    bool ParseMessage(CClient* client, CMessage& message);
    bool ParseGet(CClient* client, const std::string& line, CMessage& message);
    bool ParseSet(CClient* client, const std::string& line, CMessage& message);
    bool ParseSetLight(CClient* client, const std::string& line, CMessage& message);
    bool SendLights(CClient* client);
    bool SendPing(CClient* client);
    // Wakes the devices that output the client's lights; any thread.
    bool ParseSync(CClient* client);

    // The client list.
    bool     AddClient(CClient* client);
    void     RemoveClient(CClient* client);
    void     RemoveClient(int sock);
    void     Cleanup();
    CClient* GetClientFromSock(int sock);
    void     GetReadableFd(std::vector<int>& fds);
    // Live adjust from three values where 255 means 1, each held to
    // 0..255 so that no device gets a value outside 0..1; any thread.
    void     SetAdjust(int* rgb);
    // The merge, called by each device thread at every write.
    void     FillChannels(std::vector<CChannel>& channels, int64_t now, CDevice* device);

    // One live adjust value held to 0..255, as the command line holds it.
    static int ClampAdjust(int value);

    std::vector<CClient*> m_clients;
    CCorvane*             m_corvane;
    CFlagManager&         m_flagmanager;
    CGuiSocket&           m_guisocket;
    CTcpServerSocket      m_serversocket;
    std::string           m_address; // empty: all interfaces
    int                   m_port;
    std::vector<CLight>&  m_lights; // the configured lights
    float                 m_adjust[3];
    CMutex                m_mutex;
    // Called on the main thread with the engine held, once a run's link is
    // up and has its priority, before any light option reaches it. Empty
    // but in tests, which widen that moment.
    std::function<void()> m_onlink;

  private:
    void ServeTurn();
    void ServerTurn();
    void IdleTurn();
    // One grabber or effect run with a local client.
    void RunTurn();
    // Links the engine to the remote server for one run. A link that fails
    // ends the process with exit code 1, unless a stop cut it short: then it
    // gives false and prints nothing. Refused light options give false with
    // the error printed and the stop flag set.
    bool ConnectRemote();
    // Sleeps up to usecs (usecs < 0: without limit) while the run mode stays
    // mode and no stop is asked for, in steps of the idle turn's 100 ms.
    void PauseInMode(int mode, int64_t usecs);
    // False when the grab pass could not be set up.
    bool RunGrabber(CClient* client);
    void AcceptClient();
    void ReadClient(CClient* client);
    bool Reply(CClient* client, const std::string& text);
    void RankClients();
    int  FindWinner(int light);
    void PrepareLight(int light);
    void IndexColors();
    void UpdateUsers(CDevice* device);

    // Scratch of FillChannels, under m_mutex: the active clients best first;
    // per light its winner and the offset of its colours; per colour the
    // value and live adjust index.
    std::vector<int>                                        m_ranked;
    std::vector<int>                                        m_winners;
    std::vector<int>                                        m_offsets;
    std::vector<float>                                      m_values;
    std::vector<signed char>                                m_adjustindex;
    // Per device, the clients whose lights it output in its latest merge.
    std::vector<std::pair<CDevice*, std::vector<CClient*>>> m_deviceclients;
    // Monotonic time before which the listening socket is not watched: a
    // failed accept (out of descriptors) leaves it readable, and watching it
    // would spin. Main thread only.
    int64_t                                                 m_acceptpause;
};

#endif
