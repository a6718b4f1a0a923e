// Arbitrary bytes as a light server's replies to the engine's handshake, to
// a ping and to a picture's lines, over real TCP on 127.0.0.1.
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "client/Corvane.h"
#include "support/Loopback.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static bool             ignored = (signal(SIGPIPE, SIG_IGN), true);
  static LoopbackListener listener;
  (void)ignored;

  std::thread server(
    [&]
    {
      int fd = listener.Accept(5000);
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
  if (engine.Connect("127.0.0.1", listener.Port(), 50000))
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
