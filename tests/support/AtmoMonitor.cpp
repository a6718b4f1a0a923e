/*
 * A background thread polls the descriptor and gathers bytes in a buffer of its own, from which
 * Split moves whole frames into m_frames under the mutex. Callers get copies, so they can use a
 * frame without the lock. Frames are only appended, never removed, so an index taken from Count
 * stays valid and can be handed to Wait to look only at later frames.
 */
#include "support/AtmoMonitor.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <unistd.h>

#include "Util/TimeUtils.h"

bool Near(const FrameColor& a, const FrameColor& b, int tolerance)
{
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

std::string Text(const FrameColor& color)
{
  char text[40];
  snprintf(text, sizeof(text), "(%d %d %d)", color.r, color.g, color.b);
  return text;
}

FrameColor AtmoFrame::Light(int light) const
{
  // With six values, light 1 starts at 3 and just fits, while light 2 would need values up to 8
  // and gives -1 in each channel. A negative light is rejected by its own test, as the cast turns
  // it into a huge number.
  size_t at = 3 * static_cast<size_t>(light);
  if (light < 0 || at + 3 > values.size())
    return {-1, -1, -1};
  return {values[at], values[at + 1], values[at + 2]};
}

// The thread is the last member declared, so the mutex, the flag and the frames exist before Loop
// first uses them.
AtmoMonitor::AtmoMonitor(int fd, int channels) : m_fd(fd), m_channels(channels), m_thread([this] { Loop(); })
{
}

AtmoMonitor::~AtmoMonitor()
{
  // Loop notices the flag after at most one poll timeout; the join keeps the members alive until
  // it has ended.
  m_stop = true;
  m_thread.join();
}

size_t AtmoMonitor::Count()
{
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_frames.size();
}

AtmoFrame AtmoMonitor::Last()
{
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_frames.empty() ? AtmoFrame() : m_frames.back();
}

// done runs with the mutex held, so it must not call back into this monitor, or it would deadlock.
AtmoFrame AtmoMonitor::Wait(const std::function<bool(const AtmoFrame&)>& done, size_t from, int64_t usecs)
{
  int64_t end = GetTimeMicros() + usecs;
  for (;;)
  {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      for (size_t i = from; i < m_frames.size(); i++)
        if (done(m_frames[i]))
          return m_frames[i];
      // Frames already rejected are not tested again. The maximum keeps an index beyond the end:
      // with 3 frames and from 5, frames 3 and 4 are passed over when they come.
      from = std::max(from, m_frames.size());
    }
    // Testing the time after the scan means that even a limit of 0 looks at the present frames
    // once.
    if (GetTimeMicros() >= end)
      return AtmoFrame();
    USleep(1000);
  }
}

std::vector<AtmoFrame> AtmoMonitor::Collect(int64_t usecs)
{
  // Count locks the mutex itself, so it has to come before the lock below.
  size_t from = Count();
  USleep(usecs);
  std::lock_guard<std::mutex> lock(m_mutex);
  return std::vector<AtmoFrame>(m_frames.begin() + static_cast<std::ptrdiff_t>(from), m_frames.end());
}

void AtmoMonitor::Loop()
{
  std::vector<uint8_t> pending;
  while (!m_stop)
  {
    pollfd pfd = {m_fd, POLLIN, 0};
    if (poll(&pfd, 1, 20) <= 0 || !(pfd.revents & POLLIN))
      continue;
    uint8_t buffer[4096];
    ssize_t got = read(m_fd, buffer, sizeof(buffer));
    if (got <= 0)
      continue;
    pending.insert(pending.end(), buffer, buffer + got);
    Split(pending, GetTimeMicros());
  }
}

void AtmoMonitor::Split(std::vector<uint8_t>& pending, int64_t now)
{
  const size_t  size  = 4 + static_cast<size_t>(m_channels);
  const uint8_t count = static_cast<uint8_t>(m_channels);
  size_t        at    = 0;
  for (;;)
  {
    // Skips bytes until a header matches, which finds the frame boundary again after stray data.
    // Fewer than four bytes are left alone, as they may be the start of a header.
    while (at + 4 <= pending.size() &&
           !(pending[at] == 0xff && pending[at + 1] == 0 && pending[at + 2] == 0 && pending[at + 3] == count))
      at++;
    // A frame cut off by the end of a read waits for the next one: with 6 channels it needs 10
    // bytes.
    if (at + size > pending.size())
      break;
    AtmoFrame frame;
    frame.time = now;
    frame.values.assign(pending.begin() + static_cast<std::ptrdiff_t>(at + 4),
                        pending.begin() + static_cast<std::ptrdiff_t>(at + size));
    at += size;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_frames.push_back(frame);
  }
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
}
