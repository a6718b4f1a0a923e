#include "client/CorvaneOptions.h"

#include <cmath>
#include <sstream>

#include "Util/Misc.h"
#include "client/ColorTransform.h"

namespace
{
// Leading blanks are skipped and reading stops at the first character that
// cannot continue the number; whatever follows is ignored.
template <typename T>
bool ReadNumber(const std::string& text, T& value)
{
  std::istringstream stream(text);
  stream >> value;
  // "50%" reads as 50, while text without a leading number fails. A number too large for the type
  // fails as well, and so is refused and not clamped.
  return !stream.fail();
}

std::string Invalid(const std::string& rest, const std::string& name, const char* type)
{
  return "invalid value " + rest + " for option " + name + " with type " + type;
}

// Must list the same names as the chain in SetOption: there the last branch takes whatever is left
// as vscanend, so a name added only here would change that range.
bool IsFloatOption(const std::string& name)
{
  static const char* const kNames[] = {"speed",    "autospeed",  "saturation", "saturationmin", "saturationmax",
                                       "value",    "valuemin",   "valuemax",   "gamma",         "hscanstart",
                                       "hscanend", "vscanstart", "vscanend"};
  for (const char* known : kNames)
  {
    if (name == known)
      return true;
  }
  return false;
}

float AtLeastZero(float v)
{
  return v > 0.0f ? v : 0.0f;
}

// A lower limit stays at or below its upper limit, also one below 0 (an
// unset scan range is -1 -1): min(max(v, 0), upper), which the kept
// options' fold relies on.
float LowerLimit(float v, float upper)
{
  const float lower = AtLeastZero(v);
  return lower < upper ? lower : upper;
}

// An upper limit stays at or above its lower limit and at or below top.
float UpperLimit(float v, float lower, float top)
{
  // With lower 0.4 and top 1, 0.2 becomes 0.4 and 3 becomes 1.
  return v < top ? (v > lower ? v : lower) : top;
}
} // namespace

CLightOption::CLightOption()
  : m_speed(100.0f), m_autospeed(0.0f), m_singlechange(0.0f), m_interpolation(false), m_use(true), m_value(1.0f),
    m_valuemin(0.0f), m_valuemax(1.0f), m_saturation(1.0f), m_saturationmin(0.0f), m_saturationmax(1.0f),
    m_threshold(0), m_gamma(1.0f), m_colorsequence(0), m_rgbsum{0.0f, 0.0f, 0.0f},
    m_rgbcount(0), m_prevrgb{0.0f, 0.0f, 0.0f}, m_hscan{-1.0f, -1.0f}, m_vscan{-1.0f, -1.0f}, m_width(-1),
    m_height(-1), m_hscanpixel{0, 0}, m_vscanpixel{0, 0}
{
  // The identity table belongs to the initial gamma of 1; the two must change together.
  for (int i = 0; i < 256; i++)
    m_gammatable[i] = static_cast<float>(i);
}

std::string CLightOption::SetOption(const char* option, bool& send)
{
  send                   = false;
  const std::string text = OptionText(option);
  std::string       rest = text;
  std::string       name;
  if (!GetWord(rest, name))
    return "emtpy option";
  // A forwarded option goes out as a protocol line, where a line break
  // would start a line of its own. The reason names only the word, which
  // holds none. A last one, as echo ends a message with, was cut off.
  if (text.find_first_of("\r\n") != std::string::npos)
    return "line break in option " + name;

  if (name == "interpolation" || name == "use")
  {
    bool value = false;
    if (!StrToBool(rest, value))
      return Invalid(rest, name, "bool");
    (name == "use" ? m_use : m_interpolation) = value;
    send                                      = true;
    return "";
  }

  if (name == "threshold")
  {
    int value = 0;
    if (!ReadNumber(rest, value))
      return Invalid(rest, name, "int");
    m_threshold = value >= 255 ? 255 : (value < 0 ? 0 : value);
    return "";
  }

  if (!IsFloatOption(name))
    return "unknown option " + name;

  float v = 0.0f;
  if (!ReadNumber(rest, v))
    return Invalid(rest, name, "float");

  if (name == "speed")
  {
    m_speed = v >= 100.0f ? 100.0f : AtLeastZero(v);
    send    = true;
  }
  else if (name == "autospeed")
    m_autospeed = AtLeastZero(v);
  else if (name == "saturation")
    m_saturation = AtLeastZero(v);
  else if (name == "saturationmin")
    m_saturationmin = LowerLimit(v, m_saturationmax);
  else if (name == "saturationmax")
    m_saturationmax = UpperLimit(v, m_saturationmin, 1.0f);
  else if (name == "value")
    m_value = AtLeastZero(v);
  else if (name == "valuemin")
    m_valuemin = LowerLimit(v, m_valuemax);
  else if (name == "valuemax")
    m_valuemax = UpperLimit(v, m_valuemin, 1.0f);
  else if (name == "gamma")
  {
    m_gamma = AtLeastZero(v);
    FillGammaTable();
  }
  else
  {
    if (name == "hscanstart")
      m_hscan[0] = LowerLimit(v, m_hscan[1]);
    else if (name == "hscanend")
      m_hscan[1] = UpperLimit(v, m_hscan[0], 100.0f);
    else if (name == "vscanstart")
      m_vscan[0] = LowerLimit(v, m_vscan[1]);
    else
      m_vscan[1] = UpperLimit(v, m_vscan[0], 100.0f);
    SetScanRange(m_width, m_height);
  }
  return "";
}

std::string CLightOption::GetOption(const char* option, std::string& value)
{
  std::string rest = option ? option : "";
  std::string name;
  if (!GetWord(rest, name))
    return "emtpy option";

  // Pairs each name with a pointer to this light's field, so one loop serves all float options.
  // Text after the name is ignored.
  const struct
  {
      const char*  name;
      const float* field;
  } floats[] = {{"speed", &m_speed},
                {"autospeed", &m_autospeed},
                {"saturation", &m_saturation},
                {"saturationmin", &m_saturationmin},
                {"saturationmax", &m_saturationmax},
                {"value", &m_value},
                {"valuemin", &m_valuemin},
                {"valuemax", &m_valuemax},
                {"gamma", &m_gamma},
                {"hscanstart", &m_hscan[0]},
                {"hscanend", &m_hscan[1]},
                {"vscanstart", &m_vscan[0]},
                {"vscanend", &m_vscan[1]}};
  for (const auto& entry : floats)
  {
    if (name == entry.name)
    {
      value = ToString<float>(*entry.field);
      return "";
    }
  }

  if (name == "interpolation")
    value = ToString<bool>(m_interpolation);
  else if (name == "use")
    value = ToString<bool>(m_use);
  else if (name == "threshold")
    value = ToString<int>(m_threshold);
  else
    return "unknown option";
  return "";
}

void CLightOption::FillGammaTable()
{
  for (int i = 0; i < 256; i++)
  {
    // Scaled to 0..1 for the power and back to 0..255. With gamma 2, entry 51 is 0.2 squared times
    // 255, about 10.2; with gamma 0 every entry is 255, entry 0 included, as pow(0, 0) is 1.
    double base     = static_cast<double>(static_cast<float>(i) / 255.0f);
    m_gammatable[i] = static_cast<float>(pow(base, static_cast<double>(m_gamma)) * 255.0);
  }
}

namespace
{
int Component(int v)
{
  return v > 255 ? 255 : (v < 0 ? 0 : v);
}

float ClampToUnit(float v)
{
  if (v >= 1.0f)
    return 1.0f;
  return v > 0.0f ? v : 0.0f;
}
} // namespace

void CLightOption::AddPixel(int* rgb)
{
  int r = Component(rgb[0]);
  int g = Component(rgb[1]);
  int b = Component(rgb[2]);
  // The threshold test sees the values as given, the sums the clamped ones.
  if (Counts(rgb[0], rgb[1], rgb[2]))
  {
    m_rgbsum[0] += Contribution(r);
    m_rgbsum[1] += Contribution(g);
    m_rgbsum[2] += Contribution(b);
  }
  // Counts refused pixels too, as the picture walks do, so they pull the mean towards black.
  m_rgbcount++;
}

// Each call consumes the collection, so a second call without new pixels gives black.
void CLightOption::GetRGB(float* rgb)
{
  // Avoids a division by zero. The previous colour and the single change stay as they were.
  if (m_rgbcount == 0)
  {
    rgb[0] = rgb[1] = rgb[2] = 0.0f;
    m_rgbsum[0] = m_rgbsum[1] = m_rgbsum[2] = 0.0f;
    return;
  }

  for (int k = 0; k < 3; k++)
  {
    rgb[k]      = ClampToUnit((m_rgbsum[k] / static_cast<float>(m_rgbcount)) / 255.0f);
    m_rgbsum[k] = 0.0f;
  }
  m_rgbcount = 0;

  SwapRGB(m_colorsequence, rgb);

  if (m_autospeed > 0.0f)
  {
    float d = (fabsf(rgb[0] - m_prevrgb[0]) + fabsf(rgb[1] - m_prevrgb[1]) + fabsf(rgb[2] - m_prevrgb[2])) / 3.0f;
    if (static_cast<double>(d) > 0.001)
    {
      // The change grows with the mean difference of the components: autospeed 10 and a difference
      // of 0.3 give 0.3, and autospeed 50 with a jump from black to white gives 5, held to 1.
      double change  = static_cast<double>(m_autospeed * d) / 10.0;
      m_singlechange = static_cast<float>(change >= 1.0 ? 1.0 : (change > 0.0 ? change : 0.0));
    }
    else
      m_singlechange = 0.0f;
  }

  // Stored after reordering but before the HSV limits, so the next difference compares colours at
  // the same stage.
  for (int k = 0; k < 3; k++)
    m_prevrgb[k] = rgb[k];

  // With neutral settings the HSV round trip is skipped, which saves work and keeps the colour
  // free of rounding.
  if (m_value == 1.0f && m_valuemin == 0.0f && m_valuemax == 1.0f && m_saturation == 1.0f && m_saturationmin == 0.0f &&
      m_saturationmax == 1.0f)
    return;

  ApplyHsvLimits({m_value, m_valuemin, m_valuemax, m_saturation, m_saturationmin, m_saturationmax}, rgb);
}

std::string OptionText(const char* option)
{
  std::string text = option ? option : "";
  text.erase(text.find_last_not_of("\r\n") + 1);
  return text;
}

std::string OptionName(const std::string& option)
{
  std::string rest = option;
  std::string name;
  GetWord(rest, name);
  return name;
}

// lroundf has no defined result for NaN and values past long; such ends lie
// far outside any picture, where the walk clamps them anyway.
int RoundScanEdge(float v)
{
  const float kFar = 1073741824.0f;
  // Written as a negated comparison so that NaN, for which every comparison is false, also ends
  // here. The bound is 2^30, which both float and int hold exactly.
  if (!(v > -kFar))
    return -static_cast<int>(kFar);
  if (v > kFar)
    return static_cast<int>(kFar);
  // Halves round away from zero: 12.5 gives 13 and -2.5 gives -3.
  return static_cast<int>(lroundf(v));
}

void CLightOption::SetScanRange(int width, int height)
{
  m_width         = width;
  m_height        = height;
  // Percentages span the indices 0 to width - 1. For width 641, 25 to 50 percent becomes columns
  // 160 to 320, both included, so lights that meet at a percentage share that column.
  float w         = static_cast<float>(width) - 1.0f;
  float h         = static_cast<float>(height) - 1.0f;
  m_hscanpixel[0] = RoundScanEdge((m_hscan[0] / 100.0f) * w);
  m_hscanpixel[1] = RoundScanEdge(w * (m_hscan[1] / 100.0f));
  m_vscanpixel[0] = RoundScanEdge((m_vscan[0] / 100.0f) * h);
  m_vscanpixel[1] = RoundScanEdge(h * (m_vscan[1] / 100.0f));
}
