/*
 * Collects a long run's observations in maps keyed by name and turns them into printed lines and a
 * tally of failed checks. Every function but CheckNoProblems holds the one mutex for its whole
 * body, so calls from several threads are serialised. The mutex is not recursive: a function that
 * holds it must not call another one here, which is why CheckNoProblems takes no lock and builds
 * its verdict from calls that each lock for themselves.
 */
#include "soak/SoakReport.h"

#include <algorithm>
#include <cstdio>

void SoakReport::Count(const std::string& name, int64_t amount)
{
  std::lock_guard<std::mutex> lock(m_mutex);
  // operator[] starts a new name at 0, so even an amount of 0 makes the name appear in
  // PrintCounts.
  m_counts[name] += amount;
}

int64_t SoakReport::Counted(const std::string& name) const
{
  std::lock_guard<std::mutex> lock(m_mutex);
  // find, unlike operator[], adds no entry, so asking for an unknown name leaves the printed list
  // as it was.
  auto                        it = m_counts.find(name);
  return it == m_counts.end() ? 0 : it->second;
}

void SoakReport::Recovery(const std::string& device, int64_t micros)
{
  std::lock_guard<std::mutex> lock(m_mutex);
  m_recoveries[device].push_back(micros);
}

int64_t SoakReport::Recoveries(const std::string& device) const
{
  std::lock_guard<std::mutex> lock(m_mutex);
  auto                        it = m_recoveries.find(device);
  return it == m_recoveries.end() ? 0 : static_cast<int64_t>(it->second.size());
}

int64_t SoakReport::LongestRecovery(const std::string& device) const
{
  std::lock_guard<std::mutex> lock(m_mutex);
  auto                        it = m_recoveries.find(device);
  // max_element of an empty range gives end(), which must not be dereferenced.
  if (it == m_recoveries.end() || it->second.empty())
    return -1;
  return *std::max_element(it->second.begin(), it->second.end());
}

int64_t SoakReport::LastRecovery(const std::string& device) const
{
  std::lock_guard<std::mutex> lock(m_mutex);
  auto                        it = m_recoveries.find(device);
  // Both an unknown device and an empty list give -1; otherwise the newest call of Recovery
  // counts, not the longest time.
  return it == m_recoveries.end() || it->second.empty() ? -1 : it->second.back();
}

void SoakReport::Problem(const std::string& kind, const std::string& text)
{
  std::lock_guard<std::mutex> lock(m_mutex);
  m_problems[kind]++;
  std::vector<std::string>& texts = m_problemtexts[kind];
  // Problems past the limit are still counted, only their texts are dropped: five of a kind give a
  // count of 5 and three texts.
  if (texts.size() < kKeptTexts)
    texts.push_back(text);
}

int64_t SoakReport::Problems(const std::string& kind) const
{
  std::lock_guard<std::mutex> lock(m_mutex);
  auto                        it = m_problems.find(kind);
  return it == m_problems.end() ? 0 : it->second;
}

std::string SoakReport::FirstProblems(const std::string& kind) const
{
  std::lock_guard<std::mutex> lock(m_mutex);
  std::string                 text;
  auto                        it = m_problemtexts.find(kind);
  if (it != m_problemtexts.end())
    for (const std::string& one : it->second)
      text += (text.empty() ? "" : "; ") + one;
  return text;
}

void SoakReport::Check(const std::string& what, bool passed, const std::string& detail)
{
  // The lock also covers the printing, so lines of checks from different threads cannot mix.
  std::lock_guard<std::mutex> lock(m_mutex);
  (passed ? m_passed : m_failed)++;
  printf("%s %s%s%s\n", passed ? "PASS" : "FAIL", what.c_str(), detail.empty() ? "" : ": ", detail.c_str());
  fflush(stdout);
}

void SoakReport::CheckNoProblems(const std::string& what, const std::string& kind)
{
  // Count and texts are read under separate locks, so they surely match only once no thread
  // reports this kind any more. Five problems read as "5 times, a; b; c".
  int64_t count = Problems(kind);
  Check(what, count == 0, count == 0 ? "" : std::to_string(count) + " times, " + FirstProblems(kind));
}

void SoakReport::PrintCounts() const
{
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const auto& entry : m_counts)
    printf("  %-40s %lld\n", entry.first.c_str(), static_cast<long long>(entry.second));
  fflush(stdout);
}

void SoakReport::PrintRecoveries() const
{
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const auto& entry : m_recoveries)
  {
    const std::vector<int64_t>& times   = entry.second;
    // Times are summed in microseconds and divided by 1e6 only for printing: 2000000 and 4000000
    // give longest 4.000 s and mean 3.000 s. The checks for an empty list avoid dereferencing
    // end() and dividing by zero.
    int64_t                     longest = times.empty() ? 0 : *std::max_element(times.begin(), times.end());
    int64_t                     sum     = 0;
    for (int64_t t : times)
      sum += t;
    printf("  %-40s %zu recoveries, longest %.3f s, mean %.3f s\n", (entry.first + " device").c_str(), times.size(),
           static_cast<double>(longest) / 1e6,
           times.empty() ? 0.0 : static_cast<double>(sum) / static_cast<double>(times.size()) / 1e6);
  }
  fflush(stdout);
}

int SoakReport::Failed() const
{
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_failed;
}

int SoakReport::PrintVerdict() const
{
  std::lock_guard<std::mutex> lock(m_mutex);
  printf("%d passed, %d failed\n", m_passed, m_failed);
  fflush(stdout);
  return m_failed;
}
