// Arbitrary bytes from a light-server client: framing, parsing and the merge
// must never read outside what arrived, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "FlagManager.h"
#include "Util/Log.h"
#include "client/Corvane.h"
#include "grabber/GuiSocket.h"
#include "server/MainLoop.h"

namespace
{
struct Server
{
    // Members are built in declaration order, so lights, flags and corvane must stay above gui and
    // mainloop, which receive them, and mainloop above device.
    Server() : gui(&corvane), mainloop(lights, flags, &corvane, gui), device(mainloop)
    {
      logtostderr    = false;
      printlogtofile = false;
      for (const char* name : {"001", "002", "abc"})
      {
        CLight light;
        light.m_name = name;
        CColor color;
        color.m_name   = "red";
        color.m_rgb[0] = 1;
        light.m_colors = {color, color};
        lights.push_back(light);
      }
      // Six channels cover each pair of light and colour: index 5 gets light 5 / 2 = 2 and colour
      // 5 % 2 = 1. The seventh keeps its defaults.
      channels.resize(7);
      for (int i = 0; i < 6; i++)
      {
        channels[i].m_light = i / 2;
        channels[i].m_color = i % 2;
      }
    }

    std::vector<CLight>   lights;
    CFlagManager          flags;
    CCorvane              corvane;
    CGuiSocket            gui;
    CMainLoop             mainloop;
    CDevice               device;
    std::vector<CChannel> channels;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static Server server;
  CClient*      client = new CClient;
  server.mainloop.AddClient(client);

  // Feed the bytes in two reads, split where the first byte says.
  size_t      cut   = size ? data[0] % (size + 1) : 0;
  const char* bytes = reinterpret_cast<const char*>(data);
  bool        alive = true;
  // The first byte stays part of the data: with size 10 and a first byte of 25, cut is 25 % 11 =
  // 3, so the pieces are 3 and 7 bytes long.
  for (auto piece : {std::make_pair(bytes, cut), std::make_pair(bytes + cut, size - cut)})
  {
    if (!alive)
      break;
    client->m_messagequeue.AddData(piece.first, static_cast<int>(piece.second));
    alive = server.mainloop.HandleMessages(client);
    // This also runs after a piece for which HandleMessages returned false; that result only keeps
    // the next piece from being fed.
    server.mainloop.FillChannels(server.channels, 1000, &server.device);
    for (CChannel& channel : server.channels)
      channel.GetValue(2000);
  }
  server.mainloop.RemoveClient(client);
  return 0;
}
