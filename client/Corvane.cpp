#include "client/Corvane.h"

#include <cstdio>

#include "Util/Log.h"
#include "Util/Misc.h"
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

const char* const kSequenceNames[] = {"RGB", "BGR", "GBR", "GRB", "BRG", "RBG"};
} // namespace

CCorvane::CCorvane()
  : m_delayring(new int[3][kDelayLights][kDelaySlots]()), m_delayslot(0), m_local(false), m_mainloop(nullptr),
    m_port(0), m_usectimeout(0)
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

std::string CCorvane::NoSuchLight(int light) const
{
  return "light " + std::to_string(light) + " doesn't exist (have " + std::to_string(m_lights.size()) + " lights)";
}

bool CCorvane::CheckLightExists(int light, bool seterror)
{
  CLock lock(m_mutex);
  if (light < static_cast<int>(m_lights.size()))
    return true;
  if (seterror)
    m_error = NoSuchLight(light);
  return false;
}

const char* CCorvane::GetLightName(int light)
{
  CLock lock(m_mutex);
  if (light < 0 || light >= static_cast<int>(m_lights.size()))
  {
    m_error = NoSuchLight(light);
    return nullptr;
  }
  return m_lights[static_cast<size_t>(light)].m_name.c_str();
}

bool CCorvane::SetOption(int light, const char* option)
{
  CLock lock(m_mutex);
  if (!option)
    option = "";
  if (!CheckLightExists(light, true))
    return false;

  size_t first = light < 0 ? 0 : static_cast<size_t>(light);
  size_t end   = light < 0 ? m_lights.size() : first + 1;
  std::string outgoing;
  for (size_t i = first; i < end; i++)
  {
    bool        send  = false;
    std::string error = m_lights[i].SetOption(option, send);
    if (!error.empty())
    {
      m_error = error;
      return false;
    }
    if (send && !m_local)
      outgoing += "set light " + m_lights[i].m_name + " " + option + "\n";
  }

  if (m_local)
    return true;
  // Even an empty text goes out: its write tells whether the link is up.
  return WriteDataToSocket(outgoing);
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
  if (value)
    *value = m_optionvalue.c_str();
  return true;
}

void CCorvane::SetColorSequence(int sequence)
{
  CLock lock(m_mutex);
  if (sequence >= 0 && sequence <= 5)
    LogInfo("Set colorsequence to %s", kSequenceNames[sequence]);
  for (CLightOption& light : m_lights)
    light.m_colorsequence = sequence;
}

bool CCorvane::InitLocal(std::vector<CLight>& lights, CMainLoop& mainloop)
{
  CLock lock(m_mutex);
  m_mainloop = &mainloop;
  m_lights.clear();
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
  return WriteDataToSocket("set adjust " + std::to_string(adjust[0]) + " " + std::to_string(adjust[1]) + " " +
                           std::to_string(adjust[2]) + "\n");
}

bool CCorvane::WriteDataToSocket(std::string text)
{
  CLock lock(m_mutex);
  CTcpData data;
  data.SetData(text, false);
  if (m_socket.Write(data) != SOCKET_OK)
  {
    m_error = m_socket.LastError();
    return false;
  }
  return true;
}

bool CCorvane::SendRGB(int, int*, CClient*, int)
{
  m_error = "not built yet";
  return false;
}
