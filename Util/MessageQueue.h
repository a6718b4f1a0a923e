#ifndef CORVANE_UTIL_MESSAGEQUEUE_H
#define CORVANE_UTIL_MESSAGEQUEUE_H

#include <cstdint>
#include <string>
#include <vector>

// One received line without its line feed, and the GetTimeMicros time at
// which its first byte was handed to the queue.
class CMessage
{
  public:
    std::string m_text;
    int64_t     m_time = 0;
};

// Splits the bytes of one connection, arriving in arbitrary pieces, into
// lines ended by a line feed. It sets no limit on the unfinished line: its
// owner checks PendingSize after each AddData. Used only by the thread that
// owns the connection; no lock.
class CMessageQueue
{
  public:
    void     AddData(std::string data);
    // A 0 byte ends the text: what follows it in this call is dropped. A
    // negative size or a null pointer counts as no bytes.
    void     AddData(const char* data, int size);
    // The oldest complete line; empty text and time 0 when there is none.
    CMessage GetMessage();
    int      MessageCount() const;
    int      PendingSize() const;
    void     Clear();

  private:
    void Split(const char* data, size_t size);
    void Compact();

    // Complete lines, oldest first, from m_first on: taking a line only moves
    // m_first, so draining a read of many lines costs no shifting of the rest.
    std::vector<CMessage> m_messages;
    size_t                m_first = 0;
    CMessage              m_pending; // the unfinished line
};

#endif
