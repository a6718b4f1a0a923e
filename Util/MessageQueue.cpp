#include "Util/MessageQueue.h"

#include <climits>
#include <cstddef>
#include <cstring>

#include "Util/TimeUtils.h"

void CMessageQueue::AddData(std::string data)
{
  Split(data.data(), data.size());
}

void CMessageQueue::AddData(const char* data, int size)
{
  size_t count = 0;
  if (data != nullptr && size > 0)
  {
    const void* zero = memchr(data, 0, static_cast<size_t>(size));
    count = zero != nullptr ? static_cast<size_t>(static_cast<const char*>(zero) - data) : static_cast<size_t>(size);
  }
  Split(data, count);
}

// Every time stamp set by one call is the same reading of the clock, taken
// before any byte is looked at.
void CMessageQueue::Split(const char* data, size_t size)
{
  int64_t now = GetTimeMicros();
  if (m_pending.m_text.empty())
    m_pending.m_time = now;
  if (size == 0)
    return;

  const char* end  = data + size;
  const char* feed = static_cast<const char*>(memchr(data, '\n', size));
  if (feed == nullptr)
  {
    m_pending.m_text.append(data, size);
    return;
  }

  Compact();
  m_pending.m_text.append(data, static_cast<size_t>(feed - data));
  m_messages.push_back(std::move(m_pending));
  data = feed + 1;

  while ((feed = static_cast<const char*>(memchr(data, '\n', static_cast<size_t>(end - data)))) != nullptr)
  {
    m_messages.push_back(CMessage{std::string(data, feed), now});
    data = feed + 1;
  }

  m_pending.m_text.assign(data, end);
  m_pending.m_time = now;
}

// Drops the lines already taken once they are at least half of the vector,
// so that an owner that never drains completely does not grow it for ever.
void CMessageQueue::Compact()
{
  if (m_first > 0 && m_first * 2 >= m_messages.size())
  {
    m_messages.erase(m_messages.begin(), m_messages.begin() + static_cast<std::ptrdiff_t>(m_first));
    m_first = 0;
  }
}

CMessage CMessageQueue::GetMessage()
{
  if (m_first >= m_messages.size())
    return CMessage();

  CMessage message = std::move(m_messages[m_first]);
  m_first++;
  if (m_first == m_messages.size())
  {
    m_messages.clear();
    m_first = 0;
  }
  return message;
}

int CMessageQueue::MessageCount() const
{
  return static_cast<int>(m_messages.size() - m_first);
}

int CMessageQueue::PendingSize() const
{
  size_t size = m_pending.m_text.size();
  return size > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
}

void CMessageQueue::Clear()
{
  m_pending.m_text.clear();
  m_messages.clear();
  m_first = 0;
}
