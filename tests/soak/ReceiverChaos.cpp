#include "soak/ReceiverChaos.h"

#include "Util/TimeUtils.h"
#include "soak/SoakLights.h"

namespace
{
// Picture sizes a decoder hands out, and a few odd ones.
const struct
{
    int width, height;
} kSizes[] = {{720, 576}, {1280, 720}, {1920, 1080}, {1280, 1080}, {1024, 768},
              {64, 48},   {722, 577},  {1366, 768},  {3840, 2160}};

// Room the grabber may map behind a chroma address: a stride of up to 4096
// and the tile, for the largest line count a register byte holds.
const uint32_t kMappedRoom = (4096 + 128) * 255 * 16;
} // namespace

ReceiverChaos::ReceiverChaos(SimReceiver& receiver, SoakReport& report)
  : m_receiver(receiver), m_report(report), m_random(std::random_device{}())
{
}

int ReceiverChaos::Pick(int from, int to)
{
  return std::uniform_int_distribution<int>(from, to)(m_random);
}

// A picture address of the decoder: 0x100-aligned, low enough that the
// largest picture fits below the register block.
uint32_t ReceiverChaos::PlaneAddress()
{
  return kSimPictureBase + static_cast<uint32_t>(Pick(0, 0x7ffff)) * 0x100u;
}

bool ReceiverChaos::ShowClosingPicture()
{
  PlaneLayout layout = MakeLayout(m_receiver.Chip().tile, kSoakPictureWidth, kSoakPictureHeight, kSimPictureBase);
  return m_receiver.ShowPicture(SoakPicture(), layout);
}

void ReceiverChaos::NewPicture()
{
  const auto& size = kSizes[Pick(0, static_cast<int>(sizeof(kSizes) / sizeof(kSizes[0])) - 1)];
  int         w = size.width, h = size.height;
  uint32_t    a = static_cast<uint32_t>(Pick(0, 0xffffff)), b = static_cast<uint32_t>(Pick(0, 0xffffff));
  RgbPicture  picture;
  switch (Pick(0, 5))
  {
    case 0:
      picture = SolidPicture(w, h, a);
      m_report.Count("faults: receiver solid picture");
      break;
    case 1:
      // Side by side: the two halves of a 3D picture.
      picture = SolidPicture(w, h, a);
      FillRect(picture, w / 2, 0, w - w / 2, h, b);
      m_report.Count("faults: receiver 3D layout side by side");
      break;
    case 2:
      picture = SolidPicture(w, h, a);
      FillRect(picture, 0, h / 2, w, h - h / 2, b);
      m_report.Count("faults: receiver 3D layout top and bottom");
      break;
    case 3:
      picture = LetterboxPicture(w, h, h / Pick(5, 10), a);
      m_report.Count("faults: receiver black bars");
      break;
    case 4:
      picture = PillarboxPicture(w, h, w / Pick(5, 10), a);
      m_report.Count("faults: receiver black bars");
      break;
    default:
      picture = BlocksPicture(w, h, Pick(8, 200), Pick(8, 200), {a, b, 0xffffff, 0});
      m_report.Count("faults: receiver blocks picture");
      break;
  }
  uint32_t    luma   = PlaneAddress();
  PlaneLayout layout = MakeLayout(m_receiver.Chip().tile, w, h, luma);
  if (!m_receiver.ShowPicture(picture, layout))
  {
    m_report.Problem("soak", "the receiver cannot show a picture: " + m_receiver.Error());
    return;
  }
  if (w != m_stride)
    m_report.Count("faults: receiver picture size changed");
  m_stride = w;
  m_report.Count("faults: receiver valid plane addresses");
}

void ReceiverChaos::InvalidPlanes()
{
  uint32_t luma   = PlaneAddress();
  uint32_t chroma = luma + 0x100000;
  switch (Pick(0, 6))
  {
    case 0: luma = 0; break;
    case 1: chroma = 0; break;
    case 2: chroma = luma - 0x100000; break; // below the luma plane
    case 3: chroma = luma; break;
    case 4: chroma = luma + 0x100; break; // overlapping planes
    case 5: luma += 0x300; break;         // not on a page
    default:
      // Anywhere, as long as what the grabber maps stays in the file.
      luma   = static_cast<uint32_t>(Pick(0, static_cast<int>((SimReceiver::kMemorySize - kMappedRoom) >> 8))) << 8;
      chroma = static_cast<uint32_t>(Pick(0, static_cast<int>((SimReceiver::kMemorySize - kMappedRoom) >> 8))) << 8;
      break;
  }
  m_receiver.SetLumaAddress(luma);
  m_receiver.SetChromaAddress(chroma);
  if (Pick(0, 2) == 0)
  {
    m_receiver.SetStride(Pick(0, 4096));
    m_receiver.SetLumaLines(Pick(0, 255) * 16);
    m_receiver.SetChromaLines(Pick(0, 255) * 16);
  }
  m_report.Count("faults: receiver invalid plane addresses");
}

void ReceiverChaos::NoPicture()
{
  switch (Pick(0, 3))
  {
    case 0:
    case 1:
      m_receiver.SetPictureReady(Pick(0, 1) == 1);
      m_report.Count("faults: receiver picture-ready bit");
      break;
    case 2:
      m_receiver.WriteResolution(Pick(0, 4096), Pick(0, 2160));
      m_report.Count("faults: receiver resolution files");
      break;
    default:
      m_receiver.RemoveFile(Pick(0, 1) ? SimFile::kXres : SimFile::kYres);
      m_report.Count("faults: receiver resolution files");
      break;
  }
}

void ReceiverChaos::Run(const std::atomic<bool>& stop)
{
  while (!stop)
  {
    int wait = Pick(100, 1500);
    for (int slept = 0; slept < wait && !stop; slept += 10)
      USleep(10000);
    if (stop)
      break;
    int what = Pick(0, 9);
    if (what < 5)
      NewPicture();
    else if (what < 7)
      InvalidPlanes();
    else
      NoPicture();
  }
}
