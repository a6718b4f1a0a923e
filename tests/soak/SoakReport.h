#ifndef CORVANE_TESTS_SOAK_SOAKREPORT_H
#define CORVANE_TESTS_SOAK_SOAKREPORT_H

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// What the soak saw: counts of the load it made and the faults it injected,
// the recovery times of the devices, faults of the daemon seen on the way,
// and the verdicts of the closing checks. Every thread of the soak writes
// here; everything is guarded by m_mutex.
class SoakReport
{
  public:
    void    Count(const std::string& name, int64_t amount = 1);
    int64_t Counted(const std::string& name) const;

    // A device wrote again micros after its fault ended.
    void    Recovery(const std::string& device, int64_t micros);
    int64_t Recoveries(const std::string& device) const;
    int64_t LongestRecovery(const std::string& device) const; // -1: none
    int64_t LastRecovery(const std::string& device) const;    // -1: none

    // Something the daemon did wrong, under a kind that a closing check
    // looks at; the first few texts of each kind are kept for the report.
    void        Problem(const std::string& kind, const std::string& text);
    int64_t     Problems(const std::string& kind) const;
    std::string FirstProblems(const std::string& kind) const;

    // A closing check: printed at once with its verdict.
    void Check(const std::string& what, bool passed, const std::string& detail = "");
    // Passes when no problem of the kind was seen.
    void CheckNoProblems(const std::string& what, const std::string& kind);

    // Lines of the counts, sorted by name, for the closing report.
    void PrintCounts() const;
    void PrintRecoveries() const;
    int  Failed() const;
    // "N passed, M failed"; the number of failed checks.
    int  PrintVerdict() const;

  private:
    static const size_t kKeptTexts = 3;

    mutable std::mutex                              m_mutex;
    std::map<std::string, int64_t>                  m_counts;
    std::map<std::string, std::vector<int64_t>>     m_recoveries;
    std::map<std::string, int64_t>                  m_problems;
    std::map<std::string, std::vector<std::string>> m_problemtexts;
    int                                             m_passed = 0;
    int                                             m_failed = 0;
};

#endif
