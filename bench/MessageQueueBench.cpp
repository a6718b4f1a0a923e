#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "Util/MessageQueue.h"

namespace
{
// About 1 MB of what a capture client sends: frames of 100 "set light" lines
// with six-decimal colours, each frame followed by "sync".
std::string ProtocolStream()
{
  std::string stream;
  char        line[80];
  for (int frame = 0; stream.size() < 1000000; frame++)
  {
    for (int light = 1; light <= 100; light++)
    {
      snprintf(line, sizeof(line), "set light %03d rgb %f %f %f\n", light, (frame % 256) / 255.0,
               ((frame + light) % 256) / 255.0, (light % 256) / 255.0);
      stream += line;
    }
    stream += "sync\n";
  }
  return stream;
}

// The stream arrives in pieces of the argument's size, cut anywhere in a
// line as a TCP read cuts it; after each piece the lines are taken out, as the
// light server's main loop does.
void BM_MessageQueueAddData(benchmark::State& state)
{
  static const std::string stream = ProtocolStream();
  const size_t             piece  = static_cast<size_t>(state.range(0));
  size_t                   lines  = 0;
  for (auto _ : state)
  {
    CMessageQueue queue;
    for (size_t at = 0; at < stream.size(); at += piece)
    {
      size_t size = stream.size() - at < piece ? stream.size() - at : piece;
      queue.AddData(stream.data() + at, static_cast<int>(size));
      while (queue.MessageCount() > 0)
      {
        CMessage message = queue.GetMessage();
        benchmark::DoNotOptimize(message.m_text.data());
        lines++;
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
  state.counters["lines"] = benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
}
} // namespace

// 46: one line per read; 1000: one receive step; 1448: one loopback or
// Ethernet segment; 4600: a frame of 100 lights; 65536: a backlog.
BENCHMARK(BM_MessageQueueAddData)->Arg(46)->Arg(1000)->Arg(1448)->Arg(4600)->Arg(65536);
