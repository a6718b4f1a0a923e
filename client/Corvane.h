#ifndef CORVANE_CLIENT_CORVANE_H
#define CORVANE_CLIENT_CORVANE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Util/MessageQueue.h"
#include "Util/Mutex.h"
#include "Util/TcpSocket.h"
#include "client/CorvaneOptions.h"
#include "client/HeldOptions.h"

class CClient;
class CLight;
class CMainLoop;

// The capture client engine: turns picture pixels into light colours and
// delivers them to a light server, keeping one option set per light. The
// main thread and the control-socket thread both call in; m_mutex keeps
// their calls apart. It is taken before the main-loop lock and never while
// holding it, so the two cannot deadlock.
class CCorvane
{
  public:
    static const int    kDelayLights  = 500; // lights with a frame-delay ring
    static const int    kDelaySlots   = 256;
    // The most lights a remote server may list. Real installations have a
    // few hundred; each light costs about 1 KB, so a server's count past
    // this is gibberish rather than a list to grow without end. Lights past
    // kDelayLights still work, without a frame delay.
    static const int    kMaxLights    = 4096;
    // The longest light name a remote server may give, in bytes: every
    // frame repeats each name, so a longer one is gibberish too.
    static const size_t kMaxLightName = 255;

    CCorvane();
    ~CCorvane();
    CCorvane(const CCorvane&)            = delete;
    CCorvane& operator=(const CCorvane&) = delete;

    // The option description table, header line included.
    int         GetNrOptions();
    // Null when index is not that of a line.
    const char* GetOptionDescription(int index);

    // A negative light passes (it means every light); one at or past the end
    // fails, with seterror leaving the reason in m_error.
    bool                     CheckLightExists(int light, bool seterror = true);
    // Null, with the reason in m_error, unless light is that of a light.
    const char*              GetLightName(int light);
    // Applies "name value" to one light, or to all for a negative light; the
    // lights before a refusal keep their new value. A remote engine forwards
    // the options its server must know in one write.
    bool                     SetOption(int light, const char* option);
    // SetOption for every light, from the control socket. An option that
    // the lights take is also kept, for the lights of every later Connect;
    // false only when they refuse it.
    bool                     HoldOption(const char* option);
    // The kept options, in the order they came, to every light; a remote
    // engine sends on the ones its server keeps, and gives false when a
    // write fails.
    bool                     ApplyHeldOptions();
    // The kept options as ApplyHeldOptions gives them.
    std::vector<std::string> HeldOptions();
    // The value text points into m_optionvalue, valid until the next call.
    bool                     GetOption(int light, const char* option, const char** value);

    // Logs the sequence's name and stores it, whatever it is, in every light.
    void SetColorSequence(int sequence);
    // Links the engine to the light server of this process: one option set
    // per configured light, with its name, position and scan ranges.
    bool InitLocal(std::vector<CLight>& lights, CMainLoop& mainloop);
    // The live adjust, 255 meaning 1, each value held to 0..255: set in
    // this process or sent to the remote server. The flag changes nothing.
    bool SetAdjust(bool flag, int* adjust);

    // The whole text in one write on m_socket; nothing to write succeeds on
    // an open link.
    bool WriteDataToSocket(std::string text);

    // One pixel (three ints 0..255) to one light, or to all for a negative light.
    bool AddPixel(int light, int* rgb);
    // One pixel to every light whose rectangle holds column x and row y.
    void AddPixel(int* rgb, int x, int y);
    // Every light's pixel rectangle for a picture of this size.
    void SetScanRange(int width, int height);
    // Moves the rows of the "top" and "bottom" lights inward by depth rows.
    void SetVscanDepth(int depth, int width, int height);
    // Moves the columns of the "left" and "right" lights inward by depth columns.
    void SetHscanDepth(int depth, int width, int height);
    // Walks every light's rectangle of one packed RGB24 picture, through the
    // frame-delay ring when delay is above 0, and advances the ring slot.
    void ProcessImage(uint8_t* rgb, int width, int height, uint8_t delay);
    // Clears the frame-delay ring.
    void FillBuffer();

    // Grows at every rebuild of the lights' rectangles (a scan range, an
    // option text, a new light list), each of which drops the black-bar
    // depths: whoever applies a depth sees from it when to apply it again.
    uint32_t ScanRangeCount();

    // Opens the link to a remote light server and learns its lights.
    bool Connect(const char* address, int port, int usectimeout);
    bool SetPriority(int priority);
    // Every light's colour, to the local client or to the remote server.
    bool SendRGB(int sync, int* used, CClient* client, int cluster);
    // The same, and on failure its reason, read under the same hold: other
    // threads' calls leave their reasons in m_error too.
    bool SendRGB(int sync, int* used, CClient* client, int cluster, std::string* error);
    // Waits for at least one new complete line from the server.
    bool ReadDataToQueue();
    bool ParseWord(CMessage& message, std::string word);
    bool ParseLights(CMessage& message);
    bool Ping(int* used, bool send);

    // [colour][light][slot], zero at construction. Kept off the object so
    // that an engine may live anywhere, the stack included.
    std::unique_ptr<int[][kDelayLights][kDelaySlots]> m_delayring;
    uint8_t                                           m_delayslot;
    bool                                              m_local; // feeds the light server of this process
    std::vector<CLightOption>                         m_lights;
    std::vector<std::string>                          m_optiondescriptions;
    std::string                                       m_optionvalue;
    CMainLoop*                                        m_mainloop; // none before the local link and in remote mode
    CTcpClientSocket                                  m_socket;   // link to a remote server
    std::string                                       m_address;
    int                                               m_port;
    std::string                                       m_error; // why the last operation returned false
    CMessageQueue                                     m_messagequeue;
    int                                               m_usectimeout;
    CMutex m_mutex; // held by every public call that reads or changes the engine

    static const int kMaxPendingLine = 100000; // bytes of a reply line without its line feed

  private:
    struct Color
    {
        float rgb[3];
        float singlechange; // to deliver with it, 0 for none
    };

    std::string NoSuchLight(int light) const;
    std::string PeerText() const;
    // Sends a request and waits for a new line, which it takes off the queue.
    bool        Ask(const std::string& request, CMessage& reply);
    bool        Gibberish();
    // The colour and single change of every light, each group taking its
    // leader's.
    void        ComputeColors(int cluster);
    // Writes the light's area into the ring and, for a delay, replaces sum
    // by what the area gave delay pictures before.
    void        DelayArea(size_t light, uint8_t past, uint8_t delay, float* sum, int count);
    static void AppendNumber(std::string& text, float value);

    std::vector<Color> m_colors;        // scratch of SendRGB, one per light
    CHeldOptions       m_heldoptions;   // of HoldOption
    std::string        m_sendtext;      // scratch of the remote SendRGB
    int                m_colorsequence; // the last one given, for the lights a Connect learns
    // Rebuilds of the rectangles; guarded by m_mutex, as every field.
    uint32_t           m_scanrangecount;
};

#endif
