// Arbitrary received bytes in arbitrary pieces: every line taken out must be
// exactly what lay between line feeds, and nothing is read past the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Util/MessageQueue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  CMessageQueue queue;
  std::string   expected; // what the queue should have seen, up to 0 bytes
  size_t        pos = 0;
  while (pos < size)
  {
    size_t piece = 1 + data[pos] % 64;
    pos++;
    if (piece > size - pos)
      piece = size - pos;
    const char* bytes = reinterpret_cast<const char*>(data + pos);
    queue.AddData(bytes, static_cast<int>(piece));
    expected.append(std::string(bytes, piece).c_str());
    pos += piece;
  }

  std::string seen;
  while (queue.MessageCount() > 0)
    seen += queue.GetMessage().m_text + "\n";
  if (seen.size() + static_cast<size_t>(queue.PendingSize()) != expected.size() ||
      expected.compare(0, seen.size(), seen) != 0)
    abort();
  return 0;
}
