#ifndef CORVANE_TESTS_ATMOMONITOR_H
#define CORVANE_TESTS_ATMOMONITOR_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A light's colour as three channel values of a frame, 0 ... 255.
struct FrameColor
{
    int r, g, b;
};

bool        Near(const FrameColor& a, const FrameColor& b, int tolerance);
std::string Text(const FrameColor& color);

// One frame an "atmo" controller received: when it arrived (monotonic
// microseconds) and its channel values.
struct AtmoFrame
{
    int64_t              time = -1; // -1: no frame
    std::vector<uint8_t> values;

    // Channels 3 light to 3 light + 2.
    FrameColor Light(int light) const;
};

// Plays an "atmo" controller on the master side of a pty: a thread of its
// own reads from construction to destruction, so the device never stalls,
// and splits what arrives into frames of FF 00 00 N and N values. A value
// FF would be taken for the start of a frame: keep colours below it.
class AtmoMonitor
{
  public:
    AtmoMonitor(int fd, int channels);
    ~AtmoMonitor();
    AtmoMonitor(const AtmoMonitor&)            = delete;
    AtmoMonitor& operator=(const AtmoMonitor&) = delete;

    size_t    Count();
    AtmoFrame Last();
    // The first frame from index from on that satisfies done, waiting up to
    // usecs for it; a frame with time -1 when none came.
    AtmoFrame Wait(const std::function<bool(const AtmoFrame&)>& done, size_t from, int64_t usecs = 20000000);
    // The frames that arrive in the next usecs.
    std::vector<AtmoFrame> Collect(int64_t usecs);

  private:
    void Loop();
    void Split(std::vector<uint8_t>& pending, int64_t now);

    int                    m_fd;
    int                    m_channels;
    std::atomic<bool>      m_stop{false};
    std::mutex             m_mutex;
    std::vector<AtmoFrame> m_frames;
    std::thread            m_thread;
};

#endif
