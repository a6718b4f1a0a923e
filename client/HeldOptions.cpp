#include "client/HeldOptions.h"

#include <cstdio>

#include <algorithm>
#include <cmath>
#include <sstream>

#include "Util/Misc.h"
#include "client/CorvaneOptions.h"

namespace
{
// Two options each limited by the other: the lower one is held at or below
// the upper, which is held at or above the lower and at or below top.
struct LimitPair
{
    const char* lower;
    const char* upper;
    float       top;
};
const LimitPair kLimitPairs[] = {{"valuemin", "valuemax", 1.0f},
                                 {"saturationmin", "saturationmax", 1.0f},
                                 {"hscanstart", "hscanend", 100.0f},
                                 {"vscanstart", "vscanend", 100.0f}};

const LimitPair* FindLimitPair(const std::string& name)
{
  for (const LimitPair& pair : kLimitPairs)
    if (name == pair.lower || name == pair.upper)
      return &pair;
  return nullptr;
}

// The options of one pair keep their order; any other option commutes.
std::string OptionGroup(const std::string& name)
{
  const LimitPair* pair = FindLimitPair(name);
  return pair ? pair->lower : name;
}

std::string LimitText(const char* name, float value)
{
  char text[64];
  snprintf(text, sizeof(text), "%s %.9g", name, static_cast<double>(value));
  return text;
}

// Options of one pair that alternate between its two names. Each sets its
// limit from the other one: a lower limit v gives min(max(v, 0), upper), an
// upper limit v gives max(min(v, top), lower). All but the last thus form a
// chain from the first one's other limit, and any such chain is the clamp
// max(p, min(q, x)). Of an even count, whose first and last differ in name,
// two options of the same first and last name give what all of them give.
std::vector<std::string> ShortenChain(const LimitPair& pair, const std::vector<std::string>& options)
{
  if (options.size() < 5 || options.size() % 2 == 0)
    return options;
  float p = -HUGE_VALF, q = HUGE_VALF;
  for (size_t i = 0; i + 1 < options.size(); i++)
  {
    std::string rest = options[i];
    std::string name;
    float       v = 0.0f;
    GetWord(rest, name);
    std::istringstream(rest) >> v;
    if (name == pair.lower)
    {
      float a = v > 0.0f ? v : 0.0f;
      p       = std::min(a, p);
      q       = std::min(a, q);
    }
    else
    {
      p = std::max(v < pair.top ? v : pair.top, p);
    }
  }
  // min(r, max(p, x)) is the clamp for r = max(p, q), whichever is larger.
  std::vector<std::string> chain;
  if (OptionName(options.front()) == pair.lower)
    chain = {LimitText(pair.lower, q), LimitText(pair.upper, p)};
  else
    chain = {LimitText(pair.upper, p), LimitText(pair.lower, std::max(p, q))};
  chain.push_back(options.back());
  return chain;
}
} // namespace

void CHeldOptions::Keep(const std::string& option)
{
  // A new value replaces the kept one unless the other option of its pair
  // came between them: then the earlier value still counts.
  const std::string name  = OptionName(option);
  const std::string group = OptionGroup(name);
  for (size_t i = m_options.size(); i-- > 0;)
  {
    const std::string held = OptionName(m_options[i]);
    if (OptionGroup(held) != group)
      continue;
    if (held == name)
      m_options.erase(m_options.begin() + static_cast<std::ptrdiff_t>(i));
    break;
  }
  m_options.push_back(option);

  // A pair's options alternate now; however often they do, a few of them
  // say the same.
  const LimitPair* pair = FindLimitPair(name);
  if (!pair)
    return;
  std::vector<std::string> chain, others;
  for (const std::string& held : m_options)
    (OptionGroup(OptionName(held)) == group ? chain : others).push_back(held);
  chain = ShortenChain(*pair, chain);
  others.insert(others.end(), chain.begin(), chain.end());
  m_options.swap(others);
}

bool CHeldOptions::Replay(const std::function<bool(const char* option)>& apply) const
{
  bool all = true;
  for (const std::string& option : m_options)
    all = apply(option.c_str()) && all;
  return all;
}
