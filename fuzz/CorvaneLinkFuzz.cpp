// Arbitrary bytes as a light server's replies to the engine's handshake, to
// a ping and to a picture's lines, over real TCP on 127.0.0.1.
#include <arpa/inet.h>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "client/Corvane.h"

namespace
{
int Listener(int& port)
{
  int         fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family      = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  listen(fd, 4);
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static int port     = 0;
  static int listener = (signal(SIGPIPE, SIG_IGN), Listener(port));

  std::thread server(
    [&]
    {
      int fd = accept(listener, nullptr, nullptr);
      if (fd < 0)
        return;
      send(fd, data, size, MSG_NOSIGNAL);
      shutdown(fd, SHUT_WR);
      char scratch[4096];
      while (read(fd, scratch, sizeof(scratch)) > 0)
      {
      }
      close(fd);
    });

  CCorvane engine;
  if (engine.Connect("127.0.0.1", port, 50000))
  {
    int used = 0;
    engine.Ping(&used, true);
    for (CLightOption& light : engine.m_lights)
    {
      int pixel[3] = {200, 100, 0};
      light.AddPixel(pixel);
    }
    engine.SendRGB(1, &used, nullptr, 2);
  }
  engine.m_socket.Close();
  server.join();
  return 0;
}
