#ifndef CORVANE_TESTS_PTY_H
#define CORVANE_TESTS_PTY_H

#include <cstdint>
#include <string>
#include <vector>

// A pseudo-terminal pair standing in for a serial light controller: the code
// under test opens SlavePath(); the test reads and answers on the master.
// Both sides start in raw mode.
class PtyPair
{
  public:
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&)            = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    const std::string& SlavePath() const { return m_slavepath; }
    int                MasterFd() const { return m_master; }

    // Reads exactly size bytes from the master, or fewer when timeoutms runs out.
    std::vector<uint8_t> Read(size_t size, int timeoutms);
    // Everything that arrives until the line has been quiet for quietms.
    std::vector<uint8_t> ReadAll(int quietms);
    bool                 Write(const std::vector<uint8_t>& bytes);
    bool                 Write(const std::string& text);
    // Closes the master: the controller is unplugged, writes on the slave fail.
    void                 CloseMaster();

  private:
    int         m_master;
    int         m_slave; // held open so the slave keeps its settings between users
    std::string m_slavepath;
};

std::string Hex(const std::vector<uint8_t>& bytes);

#endif
