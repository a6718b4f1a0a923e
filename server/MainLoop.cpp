#include "server/MainLoop.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sstream>
#include <unistd.h>

#include "FlagManager.h"
#include "Util/Log.h"
#include "Util/Misc.h"
#include "Util/TimeUtils.h"
#include "client/Corvane.h"
#include "effects/Effects.h"
#include "grabber/Grabber.h"
#include "grabber/GuiSocket.h"

namespace
{
const int     kMaxRemoteClients = 1024;
const char*   kStatusServer     = "0 fps @ 0x0 @ Mode_0";
// How long the listening socket rests after a failed accept, the idle
// turn's step.
const int64_t kAcceptPause      = 100000;

// The turns of Process are split into helpers, but their lines belong to
// Process and carry its tag in the log.
const char* kProcessSignature = "void CMainLoop::Process()";

// The character at position i, or 0 beyond the end: such a position matches
// nothing, and nothing is read past the line.
char At(const std::string& line, size_t i)
{
  return i < line.size() ? line[i] : '\0';
}

// The text from position i on; empty when the line is shorter.
const char* From(const std::string& line, size_t i)
{
  return i < line.size() ? line.c_str() + i : "";
}

// A number the line holds at position i, 0 when there is none; a client's
// number beyond 64 bits is held at the end, its caller limits the range.
long long ReadInt(const std::string& line, size_t i)
{
  // The start value of 0 is the answer when the scan finds no digits. Saturating matters because a
  // wrapped huge number could land inside the valid range, while a held one is still caught by the
  // caller's limits.
  int64_t value = 0;
  ScanInteger(From(line, i), value, IntBase::kDecimal, IntOverflow::kSaturate);
  return value;
}

// Gives 0 when no number starts at i. strtof also accepts "inf" and "nan", so a caller that needs
// a range must cope with both.
float ReadFloat(const std::string& line, size_t i)
{
  return strtof(From(line, i), nullptr);
}

// A word is true when, after leading blanks, it begins with "true".
bool ReadBool(const std::string& line, size_t i)
{
  // Only the lower-case word counts, so "1" and "True" both read as false. The scan stops at the
  // terminating zero, so a line that ends early is false too.
  const char* text = From(line, i);
  while (*text == ' ' || *text == '\t')
    text++;
  return strncmp(text, "true", 4) == 0;
}
} // namespace

CClient::CClient() : m_priority(255), m_connecttime(-1), m_winning(false), m_lines{0, 0, 0}
{
}

bool CClient::CountLine(LogKind kind)
{
  return ++m_lines[kind] <= kLoggedLines;
}

int64_t CClient::Unlogged(LogKind kind) const
{
  return m_lines[kind] > kLoggedLines ? m_lines[kind] - kLoggedLines : 0;
}

void CClient::InitLights(std::vector<CLight>& lights)
{
  // Gives the client its own copy, so its settings leave the configured lights alone. Positions
  // stay the same as in the configured list, which lets the merge use one light index for both. If
  // two lights share a name, the later one gets the name's entry.
  m_lights = lights;
  m_lightnames.clear();
  for (size_t i = 0; i < m_lights.size(); i++)
    m_lightnames[m_lights[i].m_name] = static_cast<int>(i);
}

int CClient::LightNameToInt(const std::string& name)
{
  auto it = m_lightnames.find(name);
  return it == m_lightnames.end() ? -1 : it->second;
}

CMainLoop::CMainLoop(std::vector<CLight>& lights, CFlagManager& flags, CCorvane* corvane, CGuiSocket& gui)
  : m_corvane(corvane), m_flagmanager(flags), m_guisocket(gui), m_port(19333),
    m_lights(lights), m_adjust{1.0f, 1.0f, 1.0f}, m_acceptpause(0)
{
}

CMainLoop::~CMainLoop()
{
}

// ---- protocol ----

bool CMainLoop::HandleMessages(CClient* client)
{
  // The limit is on data still pending in the queue, and it is tested before any line is parsed. A
  // false result here or from a message makes ReadClient delete the client, so lines still queued
  // behind a failing one are dropped with it.
  if (client->m_messagequeue.PendingSize() > 100000)
  {
    LogError("%s:%i sent too much data", client->m_socket.Address().c_str(), client->m_socket.Port());
    return false;
  }

  while (client->m_messagequeue.MessageCount() > 0)
  {
    CMessage message = client->m_messagequeue.GetMessage();
    if (!ParseMessage(client, message))
      return false;
  }
  return true;
}

bool CMainLoop::Reply(CClient* client, const std::string& text)
{
  CTcpData data;
  data.SetData(text, false);
  return client->m_socket.Write(data) == SOCKET_OK;
}

bool CMainLoop::ParseMessage(CClient* client, CMessage& message)
{
  const std::string& line  = message.m_text;
  char               first = At(line, 0);

  if (first == 'h')
  {
    if (client->CountLine(CClient::kHelloLine))
      LogInfo("%s:%i said hello", client->m_socket.Address().c_str(), client->m_socket.Port());
    if (!Reply(client, "hello\n"))
    {
      LogInfo("ERROR %s", client->m_socket.LastError().c_str());
      return false;
    }
    CLock lock(m_mutex);
    if (client->m_connecttime == -1)
      client->m_connecttime = message.m_time;
    return true;
  }
  if (first == 'p')
    return SendPing(client);
  if (first == 'g')
    return ParseGet(client, line, message);
  if (first == 's' && At(line, 1) == 'e')
    return ParseSet(client, line, message);
  if (first == 's' && At(line, 1) == 'y')
    return ParseSync(client);

  if (client->CountLine(CClient::kRefusedLine))
    LogError("%s:%i Message unknown, ignored", client->m_socket.Address().c_str(), client->m_socket.Port());
  return true;
}

bool CMainLoop::ParseGet(CClient* client, const std::string& line, CMessage&)
{
  char what = At(line, 4);
  if (what == 'v')
  {
    if (Reply(client, "version 5\n"))
      return true;
    LogInfo("ERROR %s", client->m_socket.LastError().c_str());
    return false;
  }
  if (what == 'l')
    return SendLights(client);

  if (client->CountLine(CClient::kRefusedLine))
    LogError("%s:%i Message unknown, ignored", client->m_socket.Address().c_str(), client->m_socket.Port());
  return true;
}

bool CMainLoop::ParseSet(CClient* client, const std::string& line, CMessage& message)
{
  char what = At(line, 4);
  if (what == 'p')
  {
    long long priority = ReadInt(line, 13);
    if (priority > 254)
      priority = 255;
    else if (priority < 0)
      priority = 0;
    {
      CLock lock(m_mutex);
      client->m_priority = static_cast<int>(priority);
    }
    if (client->CountLine(CClient::kPriorityLine))
      LogInfo("%s:%i priority set to %i", client->m_socket.Address().c_str(), client->m_socket.Port(),
              static_cast<int>(priority));
    return true;
  }
  if (what == 'a')
  {
    // Stream extraction into one reused value: past the end of the line the
    // last value repeats, after a non-number everything is 0.
    std::istringstream in(From(line, 11));
    int                value = 0;
    int                rgb[3];
    for (int k = 0; k < 3; k++)
    {
      in >> value;
      rgb[k] = value;
    }
    SetAdjust(rgb);
    return true;
  }
  if (what == 'l')
    return ParseSetLight(client, line, message);

  if (client->CountLine(CClient::kRefusedLine))
    LogError("%s:%i Message ignored", client->m_socket.Address().c_str(), client->m_socket.Port());
  return true;
}

bool CMainLoop::ParseSetLight(CClient* client, const std::string& line, CMessage& message)
{
  int index = client->LightNameToInt(line.size() > 10 ? line.substr(10, 3) : std::string());
  if (index == -1)
    return false;

  char sub  = At(line, 14);
  char sub2 = At(line, 15);

  if (sub == 'r')
  {
    float       rgb[3];
    const char* text = From(line, 18);
    for (int k = 0; k < 3; k++)
    {
      char* end;
      rgb[k] = strtof(text, &end);
      text   = end;
    }
    CLock lock(m_mutex);
    client->m_lights[index].SetRgb(rgb, message.m_time);
    return true;
  }
  if (sub == 's' && sub2 == 'p')
  {
    float speed = ReadFloat(line, 20);
    if (!(static_cast<double>(speed) < 100.0))
      speed = 100.0f;
    else if (static_cast<double>(speed) <= 0.0)
      speed = 0.0f;
    CLock lock(m_mutex);
    client->m_lights[index].m_speed = speed;
    return true;
  }
  if (sub == 's' && sub2 == 'i')
  {
    float value = ReadFloat(line, 27);
    CLock lock(m_mutex);
    client->m_lights[index].SetSingleChange(value);
    return true;
  }
  if (sub == 't' && sub2 == 'h')
  {
    long long threshold = ReadInt(line, 24);
    if (threshold >= 255)
      threshold = 255;
    else if (threshold < 0)
      threshold = 0;
    CLock lock(m_mutex);
    client->m_lights[index].m_threshold = static_cast<int>(threshold);
    return true;
  }
  if (sub == 'i')
  {
    bool  interpolation = ReadBool(line, 28);
    CLock lock(m_mutex);
    client->m_lights[index].m_interpolation = interpolation;
    return true;
  }
  if (sub == 'u')
  {
    bool  use = ReadBool(line, 18);
    CLock lock(m_mutex);
    client->m_lights[index].m_use = use;
    return true;
  }

  if (client->CountLine(CClient::kRefusedLine))
    LogError("%s:%i Message unknown, ignored", client->m_socket.Address().c_str(), client->m_socket.Port());
  return true;
}

bool CMainLoop::SendLights(CClient* client)
{
  std::ostringstream reply;
  {
    // The reply is built as text under the lock and sent after it is released. The vertical scan
    // range comes before the horizontal one, and a client reads the four numbers by their order.
    CLock lock(m_mutex);
    reply << "lights " << client->m_lights.size() << "\n";
    for (const CLight& light : client->m_lights)
    {
      reply << "light " << light.m_name << " scan " << static_cast<double>(light.m_vscan[0]) << " "
            << static_cast<double>(light.m_vscan[1]) << " " << static_cast<double>(light.m_hscan[0]) << " "
            << static_cast<double>(light.m_hscan[1]) << "\n";
    }
  }
  if (Reply(client, reply.str()))
    return true;
  LogInfo("%s", client->m_socket.LastError().c_str());
  return false;
}

bool CMainLoop::SendPing(CClient* client)
{
  // The answer is 1 when at least one device took a channel from this client's lights in its
  // latest merge, as UpdateUsers records it. A client outranked on every light therefore gets 0.
  bool used = false;
  {
    CLock lock(m_mutex);
    for (const CLight& light : client->m_lights)
    {
      if (!light.m_users.empty())
      {
        used = true;
        break;
      }
    }
  }
  if (Reply(client, used ? "ping 1\n" : "ping 0\n"))
    return true;
  LogInfo("%s", client->m_socket.LastError().c_str());
  return false;
}

bool CMainLoop::ParseSync(CClient* client)
{
  // One device can use many of the client's lights, so it is collected once and woken once. The
  // list is copied under the lock and Sync is called after its release, since the device threads
  // need the same lock for their merge.
  std::vector<CDevice*> devices;
  {
    CLock lock(m_mutex);
    for (const CLight& light : client->m_lights)
      for (const auto& user : light.m_users)
        if (std::find(devices.begin(), devices.end(), user.first) == devices.end())
          devices.push_back(user.first);
  }
  for (CDevice* device : devices)
    device->Sync();
  return true;
}

// ---- client list ----

bool CMainLoop::AddClient(CClient* client)
{
  CLock lock(m_mutex);
  // Outside remote mode a client is active as soon as it is added, without a hello or a priority
  // message. In remote mode it keeps the inactive values of its constructor.
  if (!m_flagmanager.m_remote)
  {
    client->m_priority    = 128;
    client->m_connecttime = GetTimeMicros();
  }
  else if (m_clients.size() >= static_cast<size_t>(kMaxRemoteClients))
  {
    LogError("Number of clients reached maximum %i", kMaxRemoteClients);
    CTcpData data;
    data.SetData("full\n", false);
    client->m_socket.Write(data);
    // AddClient takes ownership in both outcomes: a refused client is deleted here, so the caller
    // must not touch it after a false result.
    delete client;
    return false;
  }
  // The copies are made before the client is listed, because the merge indexes m_lights of a
  // listed client without checking its size.
  client->InitLights(m_lights);
  m_clients.push_back(client);
  return true;
}

void CMainLoop::RemoveClient(CClient* client)
{
  CLock lock(m_mutex);
  auto  it = std::find(m_clients.begin(), m_clients.end(), client);
  if (it == m_clients.end())
    return;
  const std::string address = client->m_socket.Address();
  const int         port    = client->m_socket.Port();
  if (int64_t more = client->Unlogged(CClient::kRefusedLine))
    LogError("%s:%i %lld more unknown messages ignored", address.c_str(), port, static_cast<long long>(more));
  if (int64_t more = client->Unlogged(CClient::kHelloLine))
    LogInfo("%s:%i said hello %lld more times", address.c_str(), port, static_cast<long long>(more));
  if (int64_t more = client->Unlogged(CClient::kPriorityLine))
    LogInfo("%s:%i set its priority %lld more times, last to %i", address.c_str(), port, static_cast<long long>(more),
            client->m_priority);
  delete client;
  m_clients.erase(it);
  writeInfo(kStatusServer);
}

void CMainLoop::RemoveClient(int sock)
{
  CLock    lock(m_mutex);
  // The lock is held from the lookup to the removal, so the client found cannot be deleted by
  // another thread in between.
  CClient* client = GetClientFromSock(sock);
  if (!client)
    return;
  LogInfo("Removing %s:%i", client->m_socket.Address().c_str(), client->m_socket.Port());
  RemoveClient(client);
}

void CMainLoop::Cleanup()
{
  LogInfo("Removing clients");
  {
    CLock lock(m_mutex);
    // Each call erases the front entry, so the loop ends with an empty list and no iterator has to
    // survive the erase.
    while (!m_clients.empty())
      RemoveClient(m_clients.front());
  }
  LogInfo("Closing listening socket");
  m_serversocket.Close();
}

CClient* CMainLoop::GetClientFromSock(int sock)
{
  CLock lock(m_mutex);
  for (CClient* client : m_clients)
    if (client->m_socket.Handle() == sock)
      return client;
  return nullptr;
}

void CMainLoop::GetReadableFd(std::vector<int>& fds)
{
  // poll, not select: clients are not limited in number outside remote
  // mode, and select cannot watch descriptors of 1024 and above.
  // A resting listening socket joins again at its deadline: the wait ends
  // by then, and the clients are served meanwhile.
  int64_t             rest = m_acceptpause - GetTimeMicros();
  int                 wait = rest > 0 ? static_cast<int>(std::min<int64_t>((rest + 999) / 1000, 100)) : 100;
  std::vector<pollfd> polled;
  {
    CLock lock(m_mutex);
    polled.reserve(m_clients.size() + 1);
    if (m_serversocket.Handle() != -1 && rest <= 0)
      polled.push_back({m_serversocket.Handle(), POLLIN, 0});
    for (CClient* client : m_clients)
      polled.push_back({client->m_socket.Handle(), POLLIN, 0});
  }

  if (polled.empty())
  {
    USleep(wait * 1000, &g_stop);
    return;
  }

  if (poll(polled.data(), polled.size(), wait) <= 0)
    return;

  for (const pollfd& p : polled)
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) && !(p.revents & POLLNVAL))
      fds.push_back(p.fd);
}

void CMainLoop::SetAdjust(int* rgb)
{
  CLock lock(m_mutex);
  for (int k = 0; k < 3; k++)
    m_adjust[k] = static_cast<float>(ClampAdjust(rgb[k])) / 255.0f;
}

int CMainLoop::ClampAdjust(int value)
{
  return value < 0 ? 0 : (value > 255 ? 255 : value);
}

// ---- merge ----

// The active clients, best first: the lowest priority number, then the
// earlier connect time, then the list order. The winner of a light is the
// first of them whose copy uses it.
void CMainLoop::RankClients()
{
  // The entries are positions in m_clients, so they hold only until the list changes, which is why
  // they are rebuilt in every merge under the lock. With priorities 128, 100, 100 and connect
  // times 1, 9, 5 the order is 2, 1, 0.
  m_ranked.clear();
  for (size_t i = 0; i < m_clients.size(); i++)
    if (m_clients[i]->m_priority != 255 && m_clients[i]->m_connecttime != -1)
      m_ranked.push_back(static_cast<int>(i));
  std::stable_sort(m_ranked.begin(), m_ranked.end(),
                   [this](int a, int b)
                   {
                     const CClient* x = m_clients[a];
                     const CClient* y = m_clients[b];
                     if (x->m_priority != y->m_priority)
                       return x->m_priority < y->m_priority;
                     return x->m_connecttime < y->m_connecttime;
                   });
}

int CMainLoop::FindWinner(int light)
{
  // Being ranked first is not enough: a client that has switched a light off leaves that light to
  // the next one, so different lights can have different winners. -1 means no active client uses
  // it.
  for (int i : m_ranked)
    if (m_clients[i]->m_lights[light].m_use)
      return i;
  return -1;
}

// Which live adjust value a colour takes: 0 red, 1 green, 2 blue, -1 none.
static int LiveAdjustIndex(const std::string& name)
{
  if (name == "red")
    return 0;
  if (name == "green")
    return 1;
  if (name == "blue")
    return 2;
  return -1;
}

void CMainLoop::PrepareLight(int light)
{
  int winner       = FindWinner(light);
  m_winners[light] = winner;
  if (winner < 0)
    return;
  // The values of the whole light go into its stretch of m_values, from which FillChannels picks
  // one per channel. The caller has already checked that the light has a colour, so the offset
  // lies inside the array.
  m_clients[winner]->m_lights[light].GetColorValues(&m_values[m_offsets[light]]);
}

// Offsets and live adjust indices of the configured colours. The list is
// built once at start-up, and every client's copy has the same colours.
void CMainLoop::IndexColors()
{
  size_t colors = 0;
  for (const CLight& light : m_lights)
    colors += light.m_colors.size();
  // The sizes alone decide whether the index still fits, so a colour renamed in place would go
  // unnoticed. In the normal case a merge does no more here than count the colours.
  if (m_offsets.size() == m_lights.size() && m_adjustindex.size() == colors)
    return;

  m_offsets.resize(m_lights.size());
  m_adjustindex.clear();
  for (size_t l = 0; l < m_lights.size(); l++)
  {
    // The offset is the number of colours before this light: lights with 3, 4 and 3 colours get 0,
    // 3 and 7, and colour 2 of the second light is entry 5.
    m_offsets[l] = static_cast<int>(m_adjustindex.size());
    for (const CColor& color : m_lights[l].m_colors)
      m_adjustindex.push_back(static_cast<signed char>(LiveAdjustIndex(color.m_name)));
  }
  m_values.resize(colors);
}

void CMainLoop::FillChannels(std::vector<CChannel>& channels, int64_t, CDevice* device)
{
  CLock lock(m_mutex);

  // The winner depends on the light only, and all colour values of a light
  // come from one decomposition: both are found once per light and merge.
  const int kUnknown = -2;
  // -2 means not looked at yet and -1 means looked at without a winner. After the loop below, an
  // entry of 0 or more therefore marks a light that this device really takes a channel from, and
  // UpdateUsers relies on that.
  m_winners.assign(m_lights.size(), kUnknown);
  IndexColors();
  RankClients();
  bool liveadjust = m_adjust[0] > 0.0f || m_adjust[1] > 0.0f || m_adjust[2] > 0.0f;

  for (CChannel& channel : channels)
  {
    int l = channel.m_light;
    int c = channel.m_color;
    // A channel without a valid light and colour is skipped and keeps the values it came with.
    if (l < 0 || c < 0 || l >= static_cast<int>(m_lights.size()) || c >= static_cast<int>(m_lights[l].m_colors.size()))
      continue;

    if (m_winners[l] == kUnknown)
      PrepareLight(l);

    // With no winner the channel is marked unused and goes to 0 at the configured light's speed,
    // with neutral adjust and gamma so that no setting of an earlier winner lingers.
    if (m_winners[l] < 0)
    {
      channel.m_speed       = m_lights[l].m_speed;
      channel.m_wantedvalue = 0.0f;
      channel.m_blacklevel  = 0.0f;
      channel.m_isused      = false;
      channel.m_adjust      = 1.0f;
      channel.m_gamma       = 1.0f;
      continue;
    }

    CLight&       light   = m_clients[m_winners[l]]->m_lights[l];
    const CColor& color   = light.m_colors[c];
    channel.m_wantedvalue = m_values[m_offsets[l] + c];
    channel.m_speed       = light.m_speed;
    channel.m_gamma       = color.m_gamma;
    channel.m_blacklevel  = color.m_blacklevel;
    if (!liveadjust)
      channel.m_adjust = color.m_adjust;
    else if (m_adjustindex[m_offsets[l] + c] >= 0)
      channel.m_adjust = m_adjust[m_adjustindex[m_offsets[l] + c]];
    channel.m_isused = true;
    if (!light.m_users.empty())
      channel.SetSingleChange(light.GetSingleChange(device));
  }

  // The reset waits until all channels are filled: several channels of one light belong to the
  // same device, and resetting inside the loop above would take the pending change away from the
  // later ones.
  for (size_t l = 0; l < m_winners.size(); l++)
    if (m_winners[l] >= 0)
      m_clients[m_winners[l]]->m_lights[l].ResetSingleChange(device);

  UpdateUsers(device);
}

// After a merge the users of every light copy are exactly the devices whose
// latest merge took a channel from it. Only the clients that won a light now
// or held this device as a user before can need a change.
void CMainLoop::UpdateUsers(CDevice* device)
{
  // The pointer leads into m_deviceclients, and an append can move that vector's entries. The one
  // append below therefore happens before the pointer is set for a new device, and nothing is
  // added afterwards.
  std::vector<CClient*>* before = nullptr;
  for (auto& entry : m_deviceclients)
    if (entry.first == device)
      before = &entry.second;
  if (!before)
  {
    m_deviceclients.emplace_back(device, std::vector<CClient*>());
    before = &m_deviceclients.back().second;
  }

  // Marking the winners first lets the next loop test each client with a flag instead of searching
  // m_winners for it.
  for (size_t l = 0; l < m_winners.size(); l++)
    if (m_winners[l] >= 0)
      m_clients[m_winners[l]]->m_winning = true;

  std::vector<CClient*> now;
  for (size_t i = 0; i < m_clients.size(); i++)
  {
    CClient* client  = m_clients[i];
    bool     winning = client->m_winning;
    // A pointer of the earlier list may name a removed client: only listed
    // clients are looked at.
    if (!winning && std::find(before->begin(), before->end(), client) == before->end())
      continue;
    // The flag is cleared at once, so it is false again for every client when the next merge
    // starts.
    client->m_winning = false;

    std::vector<CLight>& lights = client->m_lights;
    for (size_t l = 0; l < lights.size(); l++)
    {
      // A client may have won some lights and lost others since the last merge, so each of its
      // lights is either given this device or rid of it. Users belonging to other devices are left
      // to those devices' own merges.
      if (l < m_winners.size() && m_winners[l] == static_cast<int>(i))
        lights[l].AddUser(device);
      else if (!lights[l].m_users.empty())
        lights[l].ClearUser(device);
    }
    if (winning)
      now.push_back(client);
  }
  before->swap(now);
}

// ---- run modes ----

void CMainLoop::Process()
{
  m_guisocket.StartThread();
  m_guisocket.m_colorsequence = m_flagmanager.m_colorsequence;
  m_guisocket.m_staticcolor   = static_cast<int>(m_flagmanager.m_staticcolor);
  m_guisocket.m_brightness    = m_flagmanager.m_brightness;
  m_guisocket.m_mode          = m_flagmanager.m_mode;

  m_corvane->SetColorSequence(m_flagmanager.m_colorsequence);

  try
  {
    // Refused options arrive as a thrown string. Setting g_stop then skips the loop below, but the
    // closing steps after it still run.
    m_flagmanager.ParseCorvaneOptions(m_corvane);
  }
  catch (const std::string& error)
  {
    PrintError(error);
    g_stop = true;
  }

  while (!g_stop)
    ServeTurn();

  m_guisocket.Close();
  m_guisocket.StopThread();
  remove(InfoPath());
}

void CMainLoop::ServeTurn()
{
  // The mode is read once, so the whole choice rests on one value even if the control socket
  // changes it meanwhile.
  int mode = m_guisocket.m_mode;
  if (mode == 0)
    ServerTurn();
  else if (mode == 100)
    IdleTurn();
  else
    RunTurn();
}

void CMainLoop::ServerTurn()
{
  if (m_serversocket.Handle() == -1)
  {
    writeInfo(kStatusServer);
    LogInfoAs(kProcessSignature, "Start Corvane Server");
    LogInfoAs(kProcessSignature, "Opening listening socket on %s:%i", m_address.empty() ? "*" : m_address.c_str(),
              m_port);
    m_acceptpause = 0;
    if (m_serversocket.Open(m_address, m_port, 1000000) != SOCKET_OK)
    {
      LogErrorAs(kProcessSignature, "%s", m_serversocket.LastError().c_str());
      m_serversocket.Close();
    }
  }

  std::vector<int> ready;
  GetReadableFd(ready);

  for (int fd : ready)
  {
    if (fd == m_serversocket.Handle())
    {
      AcceptClient();
      continue;
    }
    CClient* client = GetClientFromSock(fd);
    if (client)
      ReadClient(client);
  }
}

void CMainLoop::AcceptClient()
{
  CClient* client = new CClient;
  if (m_serversocket.Accept(client->m_socket) != SOCKET_OK)
  {
    delete client;
    // Out of descriptors the connection stays queued and the socket
    // readable: rest it, or the loop accepts and logs at full speed.
    m_acceptpause = GetTimeMicros() + kAcceptPause;
    LogInfoAs(kProcessSignature, "%s", m_serversocket.LastError().c_str());
    writeInfo(kStatusServer);
    return;
  }

  std::string address = client->m_socket.Address();
  int         port    = client->m_socket.Port();
  LogInfoAs(kProcessSignature, "Client %s:%i connected successful.", address.c_str(), port);
  if (AddClient(client))
  {
    char status[64];
    snprintf(status, sizeof(status), "0 fps @ 0x0 @ Mode_01|%s:%i", address.c_str(), port);
    writeInfo(status);
  }
}

void CMainLoop::ReadClient(CClient* client)
{
  CTcpData data;
  if (client->m_socket.Read(data) != SOCKET_OK)
  {
    LogInfoAs(kProcessSignature, "%s", client->m_socket.LastError().c_str());
    // RemoveClient deletes the client, so nothing may use the pointer after either removal in this
    // function.
    RemoveClient(client);
    return;
  }
  if (data.Size() > 1)
  {
    client->m_messagequeue.AddData(data.Bytes(), data.Size() - 1);
    if (!HandleMessages(client))
      RemoveClient(client);
  }
}

void CMainLoop::IdleTurn()
{
  if (m_serversocket.Handle() != -1)
    Cleanup();
  writeInfo("0 fps @ 0x0 @ Mode_100");
  CLock lock(m_mutex);
  USleep(100000, &g_stop);
}

bool CMainLoop::ConnectRemote()
{
  LogInfoAs(kProcessSignature, "Connecting to external daemon...");
  const std::string& host = m_flagmanager.m_remoteaddress;
  // One hold from the link to the last kept option: a control-socket option
  // that waits for the engine meanwhile reaches the new lights after the
  // command line's and the kept ones, in the order they came. The
  // control-socket thread leaves its reasons in m_error too; each reason is
  // read under the same hold.
  CLock              lock(m_corvane->m_mutex);
  if (!m_corvane->Connect(host.empty() ? nullptr : host.c_str(), m_flagmanager.m_remoteport, 5000000) ||
      !m_corvane->SetPriority(122))
  {
    std::string reason = m_corvane->m_error;
    lock.Leave();
    // A stop signal cuts the wait for the server short: that is an orderly
    // stop, not a failed link.
    if (g_stop)
      return false;
    PrintError(reason);
    // Other threads still run: no static destructors under them.
    fflush(stdout);
    fflush(stderr);
    _exit(1);
  }
  if (m_onlink)
    m_onlink();
  LogInfoAs(kProcessSignature, "Connection to host [%s:%i] opened!", host.c_str(), m_flagmanager.m_remoteport);

  // Each link brings a new light list: the light options apply again, the
  // command line's first, then the control socket's in the order they came.
  try
  {
    m_flagmanager.ParseCorvaneOptions(m_corvane);
  }
  catch (const std::string& error)
  {
    lock.Leave();
    PrintError(error);
    g_stop = true;
    return false;
  }
  bool        held = m_corvane->ApplyHeldOptions();
  std::string why  = held ? std::string() : m_corvane->m_error;
  lock.Leave();
  // A link lost this soon fails the run's sends as well; the run goes on
  // as it does after any lost link.
  if (!held)
    PrintError(why);
  return true;
}

void CMainLoop::RunTurn()
{
  if (m_flagmanager.m_remote && !ConnectRemote())
    return;
  if (m_serversocket.Handle() != -1)
    Cleanup();

  CClient* client = new CClient;
  AddClient(client);
  {
    CLock  lock(m_mutex);
    double speed = m_flagmanager.m_speed;
    float  value = speed >= 100.0 ? 100.0f : (speed <= 0.0 ? 0.0f : m_flagmanager.m_speed);
    for (CLight& light : client->m_lights)
      light.m_speed = value;
  }
  // After the command line's speed: a "speed" message holds over it.
  m_guisocket.SetLocalClient(client, &m_mutex);
  if (!m_flagmanager.m_remote && m_flagmanager.m_liveadjust)
    m_corvane->SetAdjust(true, m_flagmanager.m_adjust);
  m_flagmanager.SetVideoGamma();

  bool setupfailed = false;
  bool noeffect    = false;
  int  mode        = m_guisocket.m_mode;
  if (mode == 2)
    setupfailed = !RunGrabber(client);
  else if (mode != 0 && mode != 100)
  {
    CEffect effect(this, m_guisocket, m_corvane, client, g_stop);
    noeffect = !effect.Run();
  }

  m_guisocket.SetLocalClient(nullptr, nullptr);
  RemoveClient(client);
  writeInfo(kStatusServer);

  // A machine that is no receiver fails every set-up: try again about once
  // a second rather than at full speed. A mode without an effect has nothing
  // to try again: its one turn (in remote mode one handshake with the
  // server) waits for the next mode.
  if (setupfailed)
    PauseInMode(mode, 1000000);
  else if (noeffect)
    PauseInMode(mode, -1);
}

void CMainLoop::PauseInMode(int mode, int64_t usecs)
{
  // Steps of the idle turn's length: the main thread wakes no more often
  // than when idle, and a mode change or a stop is served within a step.
  const int64_t kStep = 100000;
  for (int64_t slept = 0; (usecs < 0 || slept < usecs) && !g_stop && m_guisocket.m_mode == mode; slept += kStep)
    USleep(usecs >= 0 && usecs - slept < kStep ? usecs - slept : kStep);
}

bool CMainLoop::RunGrabber(CClient* client)
{
  CGrabber grabber(m_guisocket, m_corvane, client, g_stop, m_flagmanager.m_sync);
  grabber.SetInterval(m_flagmanager.m_interval);
  grabber.m_debug       = m_flagmanager.m_debug;
  grabber.m_picturedump = m_flagmanager.m_picturedump;
  grabber.m_grabinfo    = m_flagmanager.m_grabinfo;
  grabber.m_3dmode      = m_flagmanager.m_3dmode;
  grabber.m_delay       = m_flagmanager.m_delay;
  grabber.m_cluster     = m_flagmanager.m_cluster;
  grabber.m_liveadjust  = m_flagmanager.m_liveadjust;
  // The control socket is given the address of a local object, so it has to be cleared again below
  // before this function returns and the grabber is destroyed.
  m_guisocket.SetGrabber(&grabber);
  LogInfoAs(kProcessSignature, "Starting grabber..");
  // Run is skipped when Setup fails. False from either one reaches RunTurn as a failed set-up and
  // brings the one-second pause.
  bool ran = grabber.Setup() && grabber.Run();
  m_guisocket.SetGrabber(nullptr);
  return ran;
}
