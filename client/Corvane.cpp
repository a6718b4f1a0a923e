#include "client/Corvane.h"

#include <cmath>
#include <cstdio>

#include <algorithm>

#include "Util/Log.h"
#include "Util/Misc.h"
#include "Util/Modp_Numtoa.h"
#include "Util/TimeUtils.h"
#include "server/MainLoop.h"

namespace
{
struct OptionLine
{
    const char* name;
    const char* type;
    const char* min;
    const char* max;
    const char* def;
};

// Text for display only: CLightOption::SetOption parses and limits the values without reading this
// table, so a changed limit has to be edited in both places.
const OptionLine kOptionLines[] = {
  {"name", "type", "min", "max", "default"},
  {"speed", "float", "0.0", "100.0", "100.0"},
  {"autospeed", "float", "0", "100.0", "0.0"},
  {"interpolation", "bool", "false", "true", "false"},
  {"use", "bool", "false", "true", "true"},
  {"saturation", "float", "0.0", "20.0", "1.0"},
  {"saturationmin", "float", "0.0", "1.0", "0.0"},
  {"saturationmax", "float", "0.0", "1.0", "1.0"},
  {"value", "float", "0.0", "20.0", "1.0"},
  {"valuemin", "float", "0.0", "1.0", "0.0"},
  {"valuemax", "float", "0.0", "1.0", "1.0"},
  {"threshold", "int", "0", "255", "0"},
  {"gamma", "float", "0.0", "10.0", "1.0"},
  {"hscanstart", "float", "0.0", "100.0", "set by corvane"},
  {"hscanend", "float", "0.0", "100.0", "set by corvane"},
  {"vscanstart", "float", "0.0", "100.0", "set by corvane"},
  {"vscanend", "float", "0.0", "100.0", "set by corvane"},
};

// Indexed by the sequence number that SwapRGB takes, so the order here must match the numbering
// there.
const char* const kSequenceNames[] = {"RGB", "BGR", "GBR", "GRB", "BRG", "RBG"};
} // namespace

CCorvane::CCorvane()
  : m_delayring(new int[3][kDelayLights][kDelaySlots]()), m_delayslot(0), m_local(false), m_mainloop(nullptr),
    m_port(0), m_usectimeout(0), m_colorsequence(0), m_scanrangecount(0)
{
  for (const OptionLine& line : kOptionLines)
  {
    char text[128];
    snprintf(text, sizeof(text), "%-14s%-8s%-8s%-8s%s", line.name, line.type, line.min, line.max, line.def);
    m_optiondescriptions.push_back(text);
  }
}

CCorvane::~CCorvane()
{
}

int CCorvane::GetNrOptions()
{
  return static_cast<int>(m_optiondescriptions.size());
}

const char* CCorvane::GetOptionDescription(int index)
{
  if (index < 0 || index >= GetNrOptions())
    return nullptr;
  return m_optiondescriptions[static_cast<size_t>(index)].c_str();
}

// Reads m_lights without locking, so the caller must hold m_mutex. Light 7 of 4 gives "light 7
// doesn't exist (have 4 lights)".
std::string CCorvane::NoSuchLight(int light) const
{
  return "light " + std::to_string(light) + " doesn't exist (have " + std::to_string(m_lights.size()) + " lights)";
}

bool CCorvane::CheckLightExists(int light, bool seterror)
{
  CLock lock(m_mutex);
  // The size is cast to int to keep the comparison signed. Against an unsigned size, -1 would turn
  // into a huge number and no longer pass as "all lights".
  if (light < static_cast<int>(m_lights.size()))
    return true;
  if (seterror)
    m_error = NoSuchLight(light);
  return false;
}

const char* CCorvane::GetLightName(int light)
{
  CLock lock(m_mutex);
  // Unlike CheckLightExists, this refuses a negative number, since one name has to be returned.
  if (light < 0 || light >= static_cast<int>(m_lights.size()))
  {
    m_error = NoSuchLight(light);
    return nullptr;
  }
  return m_lights[static_cast<size_t>(light)].m_name.c_str();
}

namespace
{
// The text that tells the server an option the light has just taken.
std::string ForwardedOption(const CLightOption& light, const char* option)
{
  // The server takes only a word beginning with "true" as true, so a
  // boolean goes out as the light stored it, not as it was typed.
  const std::string name = OptionName(option);
  if (name == "use")
    return light.m_use ? "use true" : "use false";
  if (name == "interpolation")
    return light.m_interpolation ? "interpolation true" : "interpolation false";
  return option;
}
} // namespace

bool CCorvane::SetOption(int light, const char* option)
{
  CLock             lock(m_mutex);
  const std::string text = OptionText(option);
  if (!CheckLightExists(light, true))
    return false;
  m_scanrangecount++; // any option may be a scan one, which rebuilds the rectangle

  size_t      first = light < 0 ? 0 : static_cast<size_t>(light);
  size_t      end   = light < 0 ? m_lights.size() : first + 1;
  std::string outgoing;
  for (size_t i = first; i < end; i++)
  {
    bool        send  = false;
    std::string error = m_lights[i].SetOption(text.c_str(), send);
    if (!error.empty())
    {
      m_error = error;
      return false;
    }
    if (send && !m_local)
      outgoing += "set light " + m_lights[i].m_name + " " + ForwardedOption(m_lights[i], text.c_str()) + "\n";
  }

  if (m_local)
    return true;
  // Even an empty text goes out: its write tells whether the link is up.
  return WriteDataToSocket(outgoing);
}

bool CCorvane::HoldOption(const char* option)
{
  CLock             lock(m_mutex);
  const std::string text = OptionText(option);
  // Whether an option is taken does not hang on a light's values, so a
  // remote engine between links checks it on a light of its own.
  CLightOption      probe;
  bool              send  = false;
  std::string       error = probe.SetOption(text.c_str(), send);
  if (!error.empty())
  {
    m_error = error;
    return false;
  }
  m_heldoptions.Keep(text);
  // Kept, the option reaches the server of the next link even when this
  // one is down, and a lost link shows at the run's next send.
  SetOption(-1, text.c_str());
  return true;
}

std::vector<std::string> CCorvane::HeldOptions()
{
  CLock lock(m_mutex);
  return m_heldoptions.Options();
}

bool CCorvane::ApplyHeldOptions()
{
  // The lights take each option before its write, so a lost link leaves
  // none of them out.
  CLock lock(m_mutex);
  return m_heldoptions.Replay([this](const char* option) { return SetOption(-1, option); });
}

bool CCorvane::GetOption(int light, const char* option, const char** value)
{
  CLock lock(m_mutex);
  if (light < 0 || light >= static_cast<int>(m_lights.size()))
  {
    m_error = NoSuchLight(light);
    return false;
  }

  std::string error = m_lights[static_cast<size_t>(light)].GetOption(option, m_optionvalue);
  if (!error.empty())
  {
    m_error = error;
    return false;
  }
  // The pointer leads into m_optionvalue and not into a local string, which would be gone on
  // return. A null value merely tests whether the option exists.
  if (value)
    *value = m_optionvalue.c_str();
  return true;
}

void CCorvane::SetColorSequence(int sequence)
{
  CLock lock(m_mutex);
  // The range test guards the index into the name table. A number outside it is still stored, and
  // SwapRGB then leaves the colours in RGB order.
  if (sequence >= 0 && sequence <= 5)
    LogInfo("Set colorsequence to %s", kSequenceNames[sequence]);
  // Kept apart from the lights as well, because ParseLights builds new ones and has to give them
  // the same sequence.
  m_colorsequence = sequence;
  for (CLightOption& light : m_lights)
    light.m_colorsequence = sequence;
}

bool CCorvane::InitLocal(std::vector<CLight>& lights, CMainLoop& mainloop)
{
  CLock lock(m_mutex);
  m_mainloop = &mainloop;
  m_lights.clear();
  m_scanrangecount++;
  for (const CLight& light : lights)
  {
    CLightOption option;
    option.m_name     = light.m_name;
    option.m_position = light.m_position;

    // Through text, as the scan options travel: six significant digits.
    std::string text = ToString<float>(light.m_vscan[0]) + " " + ToString<float>(light.m_vscan[1]) + " " +
                       ToString<float>(light.m_hscan[0]) + " " + ToString<float>(light.m_hscan[1]);
    ConvertFloatLocale(text);
    if (sscanf(text.c_str(), "%f %f %f %f", &option.m_vscan[0], &option.m_vscan[1], &option.m_hscan[0],
               &option.m_hscan[1]) < 4)
      return false;
    m_lights.push_back(option);
  }
  return true;
}

bool CCorvane::SetAdjust(bool, int* adjust)
{
  CLock lock(m_mutex);
  if (m_local)
  {
    m_mainloop->SetAdjust(adjust);
    return true;
  }
  // Held here too: a server of another make may not hold them itself.
  std::string line = "set adjust";
  for (int k = 0; k < 3; k++)
    line += " " + std::to_string(CMainLoop::ClampAdjust(adjust[k]));
  return WriteDataToSocket(line + "\n");
}

bool CCorvane::WriteDataToSocket(std::string text)
{
  // Locks again although most callers already hold m_mutex, so that a direct call keeps its text
  // and its error together too.
  CLock    lock(m_mutex);
  CTcpData data;
  data.SetData(text, false);
  if (m_socket.Write(data) != SOCKET_OK)
  {
    m_error = m_socket.LastError();
    return false;
  }
  return true;
}

bool CCorvane::AddPixel(int light, int* rgb)
{
  CLock lock(m_mutex);
  if (!CheckLightExists(light, true))
    return false;
  if (light < 0)
  {
    for (CLightOption& option : m_lights)
      option.AddPixel(rgb);
  }
  else
    m_lights[static_cast<size_t>(light)].AddPixel(rgb);
  return true;
}

void CCorvane::AddPixel(int* rgb, int x, int y)
{
  CLock lock(m_mutex);
  for (CLightOption& light : m_lights)
  {
    // Both ends of a rectangle belong to it, and rectangles may overlap, so one pixel can count
    // for several lights.
    if (x >= light.m_hscanpixel[0] && x <= light.m_hscanpixel[1] && y >= light.m_vscanpixel[0] &&
        y <= light.m_vscanpixel[1])
      light.AddPixel(rgb);
  }
}

void CCorvane::SetScanRange(int width, int height)
{
  CLock lock(m_mutex);
  m_scanrangecount++;
  for (CLightOption& light : m_lights)
    light.SetScanRange(width, height);
}

uint32_t CCorvane::ScanRangeCount()
{
  CLock lock(m_mutex);
  return m_scanrangecount;
}

namespace
{
// Moves the rectangles of the lights at the two named edges inward by depth:
// those at near (top, left) forward, those at far (bottom, right) back.
void ShiftEdges(std::vector<CLightOption>& lights, int depth, int size, const char* near, const char* far,
                float (CLightOption::*percent)[2], int (CLightOption::*pixel)[2])
{
  // The last row or column has index size - 1, so 100 percent lands on it. With size 101, depth 5
  // and a range of 0 to 10 percent, a near light gets 5 to 15; a far light at 90 to 100 percent
  // gets 85 to 95.
  float s = static_cast<float>(size) - 1.0f;
  float d = static_cast<float>(depth);
  for (CLightOption& light : lights)
  {
    // The edges are worked out afresh from the percentages, so repeated calls do not add up. The
    // member pointers choose the axis, which lets one function serve both rows and columns.
    const float* range = light.*percent;
    int*         edges = light.*pixel;
    if (light.m_position == near)
    {
      edges[0] = RoundScanEdge((range[0] / 100.0f) * s + d);
      edges[1] = RoundScanEdge(d + s * (range[1] / 100.0f));
    }
    else if (light.m_position == far)
    {
      edges[0] = RoundScanEdge((range[0] / 100.0f) * s - d);
      edges[1] = RoundScanEdge(s * (range[1] / 100.0f) - d);
    }
  }
}
} // namespace

// Call this after SetScanRange, which overwrites the shifted rows. Setting a scan option on a
// light does so too, because it recomputes that light's rectangle.
void CCorvane::SetVscanDepth(int depth, int, int height)
{
  CLock lock(m_mutex);
  ShiftEdges(m_lights, depth, height, "top", "bottom", &CLightOption::m_vscan, &CLightOption::m_vscanpixel);
}

void CCorvane::SetHscanDepth(int depth, int width, int)
{
  CLock lock(m_mutex);
  ShiftEdges(m_lights, depth, width, "left", "right", &CLightOption::m_hscan, &CLightOption::m_hscanpixel);
}

namespace
{
// What one light's area of one picture gave: the sums of its pixels'
// contributions (threshold and gamma applied) and the number of pixels.
struct AreaSum
{
    float sum[3] = {0.0f, 0.0f, 0.0f};
    int   count  = 0;
};

// With gamma 1 the contributions are the components themselves: whole
// numbers, summed exactly as ints (a float sum of them is exact too while it
// stays below 2^24, that is for areas of up to 65793 pixels).
template <bool kThreshold>
void SumComponents(const CLightOption& light, const uint8_t* rgb, int width, int x0, int x1, int y0, int y1,
                   AreaSum& area)
{
  const size_t stride = static_cast<size_t>(width) * 3;
  // Unsigned 32-bit sums hold full white for 16843009 pixels, as 255 times that number is exactly
  // the largest value they can take.
  uint32_t     sum[3] = {0, 0, 0};
  for (int x = x0; x <= x1; x++)
  {
    // Points at row y0 of this column; adding stride then steps down one row, the rows being
    // packed without padding.
    const uint8_t* pixel = rgb + static_cast<size_t>(y0) * stride + static_cast<size_t>(x) * 3;
    for (int y = y0; y <= y1; y++, pixel += stride)
    {
      // kThreshold is a compile-time constant, so the version without a threshold carries no test
      // in its inner loop.
      if (kThreshold && !light.Counts(pixel[0], pixel[1], pixel[2]))
        continue;
      sum[0] += pixel[0];
      sum[1] += pixel[1];
      sum[2] += pixel[2];
    }
  }
  for (int k = 0; k < 3; k++)
    area.sum[k] = static_cast<float>(sum[k]);
  // The whole area counts, pixels refused by the threshold included. They therefore darken the
  // mean instead of dropping out of it: of two pixels with red 200, one refused, the mean red is
  // 100.
  area.count = (x1 - x0 + 1) * (y1 - y0 + 1);
}

// Through the gamma table, in walk order: columns outer, rows inner.
void SumContributions(const CLightOption& light, const uint8_t* rgb, int width, int x0, int x1, int y0, int y1,
                      AreaSum& area)
{
  const size_t stride = static_cast<size_t>(width) * 3;
  for (int x = x0; x <= x1; x++)
  {
    const uint8_t* pixel = rgb + static_cast<size_t>(y0) * stride + static_cast<size_t>(x) * 3;
    for (int y = y0; y <= y1; y++, pixel += stride)
    {
      if (!light.Counts(pixel[0], pixel[1], pixel[2]))
        continue;
      // The table is indexed by the raw byte, so gamma applies to each pixel before averaging and
      // not to the mean.
      area.sum[0] += light.m_gammatable[pixel[0]];
      area.sum[1] += light.m_gammatable[pixel[1]];
      area.sum[2] += light.m_gammatable[pixel[2]];
    }
  }
  area.count = (x1 - x0 + 1) * (y1 - y0 + 1);
}
} // namespace

void CCorvane::ProcessImage(uint8_t* rgb, int width, int height, uint8_t delay)
{
  CLock lock(m_mutex);
  if (rgb && width > 0 && height > 0)
  {
    // The cast wraps modulo 256, which matches kDelaySlots: at slot 3 a delay of 5 reads slot 254.
    // Changing the number of slots would break this arithmetic.
    const uint8_t past = static_cast<uint8_t>(m_delayslot - delay);
    for (size_t i = 0; i < m_lights.size(); i++)
    {
      CLightOption& light = m_lights[i];
      // Only pixels inside the picture: a shifted, stale or unset rectangle
      // is cut to it, and one wholly outside offers nothing.
      int           x0    = std::max(light.m_hscanpixel[0], 0);
      int           x1    = std::min(light.m_hscanpixel[1], width - 1);
      int           y0    = std::max(light.m_vscanpixel[0], 0);
      int           y1    = std::min(light.m_vscanpixel[1], height - 1);
      AreaSum       area;
      if (x0 <= x1 && y0 <= y1)
      {
        // Gamma is checked first because its walk tests the threshold itself; the two integer
        // walks are right only while gamma is 1.
        if (light.m_gamma != 1.0f)
          SumContributions(light, rgb, width, x0, x1, y0, y1, area);
        else if (light.m_threshold > 0)
          SumComponents<true>(light, rgb, width, x0, x1, y0, y1, area);
        else
          SumComponents<false>(light, rgb, width, x0, x1, y0, y1, area);
      }
      // The ring has cells for kDelayLights lights only. Later ones skip it and show the current
      // picture whatever the delay.
      if (i < static_cast<size_t>(kDelayLights))
        DelayArea(i, past, delay, area.sum, area.count);
      // Added and not assigned: if several pictures arrive before the next SendRGB, the colour is
      // the mean over all of their pixels.
      for (int k = 0; k < 3; k++)
        light.m_rgbsum[k] += area.sum[k];
      light.m_rgbcount += area.count;
    }
  }
  // Wraps from 255 to 0 by itself, and moves on even when the picture was null or had no size.
  m_delayslot++;
}

void CCorvane::DelayArea(size_t light, uint8_t past, uint8_t delay, float* sum, int count)
{
  // A cell holds the mean contribution of the light's whole area in 1/256
  // steps, so a delayed light shows the area's colour of d pictures before,
  // threshold and gamma applied as they were then. The cells are written at
  // every picture, so a delay switched on shows real pictures at once.
  for (int k = 0; k < 3; k++)
  {
    // Sums are never negative: adding a half rounds half away from zero.
    int mean = count > 0 ? static_cast<int>(sum[k] * 256.0f / static_cast<float>(count) + 0.5f) : 0;
    // Writing before reading is harmless, since a delay of 1 to 255 never points at the current
    // slot. A sum of 300 over 2 pixels is stored as 150 * 256 = 38400 and read back as 38400 / 256
    // * 2 = 300.
    m_delayring[k][light][m_delayslot] = mean;
    // The old mean is scaled by the current pixel count because the caller adds sum and count to
    // the light, and GetRGB divides one by the other. This also holds if the rectangle has changed
    // size since.
    if (delay > 0)
      sum[k] = static_cast<float>(m_delayring[k][light][past]) / 256.0f * static_cast<float>(count);
  }
}

// Afterwards a delayed light reads black until as many new pictures have passed as the delay asks
// for.
void CCorvane::FillBuffer()
{
  CLock lock(m_mutex);
  for (int k = 0; k < 3; k++)
    for (int light = 0; light < kDelayLights; light++)
      for (int slot = 0; slot < kDelaySlots; slot++)
        m_delayring[k][light][slot] = 0;
}

std::string CCorvane::PeerText() const
{
  return m_address + ":" + std::to_string(m_port);
}

// Runs the handshake in fixed order: hello, version, lights. The lock is held throughout, so calls
// from another thread wait until it succeeds or fails.
bool CCorvane::Connect(const char* address, int port, int usectimeout)
{
  CLock lock(m_mutex);
  m_local       = false;
  m_usectimeout = usectimeout;
  m_address     = address ? address : "127.0.0.1";
  // Only a negative port selects the default; 0 is passed on to the socket as it is.
  m_port        = port < 0 ? 19333 : port;

  // Lines and bytes left from an earlier link are no replies of this one.
  m_messagequeue.Clear();
  if (m_socket.Open(m_address, m_port, m_usectimeout) != SOCKET_OK)
  {
    m_error = m_socket.LastError();
    return false;
  }

  CMessage reply;
  if (!Ask("hello\n", reply))
    return false;
  if (!ParseWord(reply, "hello"))
    return Gibberish();

  if (!Ask("get version\n", reply))
    return false;
  std::string version;
  // A version word must be present, but its value is not compared with anything.
  if (!ParseWord(reply, "version") || !GetWord(reply.m_text, version))
    return Gibberish();

  if (!Ask("get lights\n", reply))
    return false;
  if (!ParseLights(reply))
    return Gibberish();
  return true;
}

// Further lines that arrived with the reply stay queued. ParseLights depends on this, as the light
// lines may come in the same read as their header.
bool CCorvane::Ask(const std::string& request, CMessage& reply)
{
  if (!WriteDataToSocket(request) || !ReadDataToQueue())
    return false;
  reply = m_messagequeue.GetMessage();
  return true;
}

// Returns false so that a caller can set the error and fail in one statement.
bool CCorvane::Gibberish()
{
  m_error = PeerText() + " sent gibberish";
  return false;
}

bool CCorvane::ParseLights(CMessage& message)
{
  CLock       lock(m_mutex);
  std::string word;
  int         count = 0;
  if (!ParseWord(message, "lights") || !GetWord(message.m_text, word) ||
      !ScanInteger(word.c_str(), count, IntBase::kAny, IntOverflow::kSaturate) || count < 1 || count > kMaxLights)
    return false;

  m_lights.clear();
  m_scanrangecount++;
  for (int i = 0; i < count; i++)
  {
    if (m_messagequeue.MessageCount() == 0 && !ReadDataToQueue())
      return false;
    CMessage     line = m_messagequeue.GetMessage();
    CLightOption light;
    light.m_colorsequence = m_colorsequence;
    if (!ParseWord(line, "light") || !GetWord(line.m_text, light.m_name) || light.m_name.size() > kMaxLightName ||
        !ParseWord(line, "scan"))
      return false;

    std::string numbers;
    for (int n = 0; n < 4; n++)
    {
      if (!GetWord(line.m_text, word))
        return false;
      numbers += word + " ";
    }
    ConvertFloatLocale(numbers);
    if (sscanf(numbers.c_str(), "%f %f %f %f", &light.m_vscan[0], &light.m_vscan[1], &light.m_hscan[0],
               &light.m_hscan[1]) < 4)
      return false;
    // A range without an end cannot be folded or walked.
    for (float edge : {light.m_vscan[0], light.m_vscan[1], light.m_hscan[0], light.m_hscan[1]})
      if (!std::isfinite(edge))
        return false;
    m_lights.push_back(light);
  }
  return true;
}

// Takes the first word off the message, matching or not, so successive calls walk along the line.
bool CCorvane::ParseWord(CMessage& message, std::string word)
{
  std::string first;
  return GetWord(message.m_text, first) && first == word;
}

bool CCorvane::ReadDataToQueue()
{
  CLock         lock(m_mutex);
  // Success is measured against this count, so lines that were already waiting do not pass for a
  // new reply.
  const int     before   = m_messagequeue.MessageCount();
  // One deadline covers the whole wait. Data that trickles in without completing a line does not
  // extend it.
  const int64_t deadline = GetTimeMicros() + m_usectimeout;

  while (GetTimeMicros() < deadline)
  {
    CTcpData data;
    if (m_socket.Read(data) != SOCKET_OK)
    {
      m_error = m_socket.LastError();
      return false;
    }
    if (data.Size() > 0)
      m_messagequeue.AddData(data.Bytes(), data.Size());

    // Bounds the memory taken by a peer that keeps sending without ever ending a line.
    if (m_messagequeue.PendingSize() > kMaxPendingLine)
    {
      m_error = PeerText() + " sent too much data";
      return false;
    }
    if (m_messagequeue.MessageCount() > before)
      return true;
  }

  if (m_messagequeue.MessageCount() > before)
    return true;
  m_error = PeerText() + " read timed out";
  return false;
}

// With send false the request must already be on its way, as when SendRGB ends its batch with
// "ping". A null used checks the reply's first word and ignores its number.
bool CCorvane::Ping(int* used, bool send)
{
  CLock lock(m_mutex);
  if (send && !WriteDataToSocket("ping\n"))
    return false;
  if (!ReadDataToQueue())
    return false;

  CMessage reply = m_messagequeue.GetMessage();
  if (!ParseWord(reply, "ping"))
    return Gibberish();
  if (used)
  {
    std::string word;
    if (!GetWord(reply.m_text, word) || !ScanInteger(word.c_str(), *used, IntBase::kAny, IntOverflow::kSaturate))
      return Gibberish();
  }
  return true;
}

bool CCorvane::SetPriority(int priority)
{
  CLock lock(m_mutex);
  return WriteDataToSocket("set priority " + std::to_string(priority) + "\n");
}

// Takes no lock itself, so the caller must hold m_mutex. With cluster 3 and 7 lights, lights 0, 3
// and 6 lead, and light 5 copies light 5 - 2 = 3.
void CCorvane::ComputeColors(int cluster)
{
  // Also keeps the modulo below from dividing by zero.
  if (cluster < 1)
    cluster = 1;
  m_colors.resize(m_lights.size());
  for (size_t i = 0; i < m_lights.size(); i++)
  {
    CLightOption& light = m_lights[i];
    if (i % static_cast<size_t>(cluster) == 0)
    {
      light.GetRGB(m_colors[i].rgb);
      // GetRGB leaves m_singlechange alone while autospeed is 0, so an old value could linger
      // there; testing autospeed keeps it from being sent.
      bool changes             = light.m_autospeed > 0.0f && light.m_singlechange > 0.0f;
      m_colors[i].singlechange = changes ? light.m_singlechange : 0.0f;
      continue;
    }
    // A follower's own collection is dropped, so that it reports only the
    // pixels of its latest picture once it leads a group. It fades with its
    // leader: a single change of its own may be stale from an earlier group.
    light.m_rgbsum[0] = light.m_rgbsum[1] = light.m_rgbsum[2] = 0.0f;
    light.m_rgbcount                                          = 0;
    m_colors[i]                                               = m_colors[i - i % static_cast<size_t>(cluster)];
  }
}

bool CCorvane::SendRGB(int sync, int* used, CClient* client, int cluster, std::string* error)
{
  CLock lock(m_mutex);
  if (SendRGB(sync, used, client, cluster))
    return true;
  if (error)
    *error = m_error;
  return false;
}

bool CCorvane::SendRGB(int sync, int* used, CClient* client, int cluster)
{
  CLock lock(m_mutex);
  ComputeColors(cluster);

  if (m_local)
  {
    {
      // Taken while m_mutex is held, never the other way round. One time stamp serves all lights,
      // so they start their change together.
      CLock   mainlock(m_mainloop->m_mutex);
      int64_t now   = GetTimeMicros();
      // The engine's list and the client's may differ in length; the shorter one bounds the loop.
      size_t  count = std::min(m_lights.size(), client->m_lights.size());
      for (size_t i = 0; i < count; i++)
      {
        CLight& target = client->m_lights[i];
        float   rgb[3] = {m_colors[i].rgb[0], m_colors[i].rgb[1], m_colors[i].rgb[2]};
        target.SetRgb(rgb, now);
        if (m_colors[i].singlechange > 0.0f)
          target.SetSingleChange(m_colors[i].singlechange);
      }
    }
    // The devices are woken with the main-loop lock released.
    m_mainloop->ParseSync(client);
    return true;
  }

  // A member and not a local string, so its storage can be reused from one picture to the next.
  std::string& text = m_sendtext;
  text.clear();
  for (size_t i = 0; i < m_lights.size(); i++)
  {
    const CLightOption& light = m_lights[i];
    text += "set light ";
    text += light.m_name;
    text += " rgb ";
    AppendNumber(text, m_colors[i].rgb[0]);
    text += ' ';
    AppendNumber(text, m_colors[i].rgb[1]);
    text += ' ';
    AppendNumber(text, m_colors[i].rgb[2]);
    text += '\n';
    if (m_colors[i].singlechange > 0.0f)
    {
      text += "set light ";
      text += light.m_name;
      text += " singlechange ";
      AppendNumber(text, m_colors[i].singlechange);
      text += '\n';
    }
  }
  if (sync)
    text += "sync\n";
  // The ping goes last in the batch, so its reply answers for the lines before it, and Ping need
  // not send another.
  if (used)
    text += "ping\n";

  if (!WriteDataToSocket(text))
    return false;
  if (used)
    return Ping(used, false);
  return true;
}

void CCorvane::AppendNumber(std::string& text, float value)
{
  char buffer[64];
  // Writes a decimal point in any locale, with at most six decimals. The values passed in lie
  // between 0 and 1, far below what the buffer can hold.
  modp_dtoa(static_cast<double>(value), buffer, 6);
  text += buffer;
}
