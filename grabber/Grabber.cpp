#include "grabber/Grabber.h"

#include <cmath>

#include <memory>

#include "Util/Log.h"
#include "Util/Misc.h"
#include "client/Corvane.h"
#include "grabber/Bitmap.h"
#include "grabber/FrameGrabber.h"
#include "grabber/GuiSocket.h"

CGrabber::CGrabber(CGuiSocket& guisocket, CCorvane* corvane, CClient* localclient, CAtomicFlag& stopflag, bool)
  : m_stoprequest(false), m_interval(0.1), m_timer(&stopflag), m_3dmode(1), m_cluster(1), m_delay(0), m_vscandepth(0),
    m_hscandepth(0), m_scanranges(0), m_lightcount(0), m_grabinfo(false), m_debug(false), m_picturedump(false),
    m_blackbarh(false), m_blackbarv(false), m_liveadjust(false), m_corvane(corvane), m_localclient(localclient),
    m_stopflag(stopflag), m_guisocket(&guisocket)
{
}

CGrabber::~CGrabber()
{
}

// The lock spans both steps, so concurrent callers cannot leave one's value in the field and the
// other's in the timer. A value outside the range is still stored, but the timer keeps its period;
// 0.1 becomes 100000 microseconds.
void CGrabber::SetInterval(double seconds)
{
  CLock lock(m_intervallock);
  m_interval = seconds;
  // Past the range of a microsecond count llround has no defined result.
  if (seconds > 0.0 && seconds < kMaxIntervalSeconds)
    m_timer.SetInterval(llround(seconds * 1000000.0));
}

double CGrabber::GetInterval()
{
  CLock lock(m_intervallock);
  return m_interval;
}

bool CGrabber::Setup()
{
  m_lightcount    = static_cast<int>(m_corvane->m_lights.size());
  double interval = GetInterval();
  // Storing the same value again hands it to the timer; the constructor set only the field.
  SetInterval(interval);
  LogInfo("Lights: %d, Cluster leds: %d as one led", m_lightcount, m_cluster.Get());
  LogInfo("Channels: %d", 3 * m_lightcount);
  LogInfo("Interval: %.2f", interval);
  return true;
}

bool CGrabber::SendRGB(int sync, int* used, int cluster, std::string* error)
{
  return m_corvane->SendRGB(sync, used, m_localclient, cluster, error);
}

void CGrabber::SendOrPrint()
{
  std::string error;
  if (!SendRGB(1, nullptr, m_cluster.Get(), &error))
    PrintError(error);
}

bool CGrabber::PassGoesOn() const
{
  return m_guisocket->m_mode == 2 && !m_stopflag && !m_stoprequest;
}

bool CGrabber::Run()
{
  while (!m_stopflag)
  {
    // Also reached after a pass ends: if the mode is 2 again by then, a new pass starts with fresh
    // objects.
    if (!PassGoesOn())
      return true;
    LogInfo("Mode -> Dynamic");
    writeInfo("0 fps @ 0x0 @ Mode_2");

    // The pass objects; the bitmap goes last, after the frame grabber.
    std::unique_ptr<CBitmap>            bitmap(new CBitmap(new unsigned char[16], 0, 0));
    std::unique_ptr<CFrameGrabber>      framegrabber(new CFrameGrabber(this));
    std::unique_ptr<CBlackbarDetection> detection(new CBlackbarDetection(bitmap.get()));
    if (!framegrabber->Setup())
      return false;

    while (PassGoesOn())
    {
      // A failure with m_nopicture set still goes on to CheckRes, which sends the black picture.
      if (!framegrabber->grabFrame(bitmap.get(), 2) && !framegrabber->m_nopicture)
        continue;
      // A skipped frame has already paused, so it bypasses the timer and the frame count.
      if (framegrabber->CheckRes(bitmap.get()))
        continue;
      ProcessBlackbars(bitmap.get(), detection.get(), Bounds());
      m_corvane->ProcessImage(bitmap->m_rgb, bitmap->m_width, bitmap->m_height, static_cast<uint8_t>(m_delay.Get()));
      if (m_picturedump)
        bitmap->SaveImage();
      SendOrPrint();
      m_timer.Wait();
      framegrabber->updateInfo(bitmap.get());
    }
  }
  return true;
}

bool CGrabber::ViewSize(int mode, int& width, int& height)
{
  if (mode == 2)
    height /= 2;
  else if (mode == 3)
    width /= 2;
  return mode >= 1 && mode <= 3;
}

void CGrabber::ProcessBlackbars(CBitmap* bitmap, CBlackbarDetection* detection, Bounds)
{
  int    w          = bitmap->m_width;
  int    h          = bitmap->m_height;
  bool   horizontal = m_blackbarh;
  bool   vertical   = m_blackbarv;
  // A search that finds nothing gives the full frame, bars of 0.
  Bounds found      = {0, 0, h, w};
  if (horizontal || vertical)
    found = detection->FindBounds(m_debug, m_picturedump);
  // The bars are searched in the whole picture, but the depths move scan
  // ranges that in the 3D modes cover one view only.
  ViewSize(m_3dmode.Get(), w, h);
  // New scan ranges have put every edge back to no depth, so the bars still
  // found must be applied again.
  uint32_t ranges = m_corvane->ScanRangeCount();
  if (ranges != m_scanranges)
  {
    m_vscandepth = 0;
    m_hscandepth = 0;
    m_scanranges = ranges;
  }
  ApplyDepth(horizontal ? found.top : 0, m_vscandepth, &CCorvane::SetVscanDepth, w, h);
  ApplyDepth(vertical ? found.left : 0, m_hscandepth, &CCorvane::SetHscanDepth, w, h);
}

// With depth 0, a bar of 6 shifts to 6; a following bar of 3 counts as 0 and shifts back.
void CGrabber::ApplyDepth(int bar, int& depth, void (CCorvane::*shift)(int, int, int), int w, int h)
{
  // Bars thinner than 4 are none; a depth is applied only when it changes.
  int wanted = bar >= 4 ? bar : 0;
  if (wanted == depth)
    return;
  (m_corvane->*shift)(wanted, w, h);
  depth = wanted;
}
