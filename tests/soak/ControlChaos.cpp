/*
 * Plays a user who keeps changing modes and settings on the daemon's control socket. Run works
 * through a fixed list of modes, then loops over a random wait, a mode switch and up to three
 * random settings until stop is set. Its messages go through Send, which counts a taken one and
 * reports a failed one, so callers need no error handling of their own. SetBack is static and
 * sends a fixed list without Send; call it after Run has returned, or Run may change the settings
 * again.
 */
#include "soak/ControlChaos.h"

#include <cstdio>

#include "Util/TimeUtils.h"

ControlChaos::ControlChaos(SoakReport& report, const SoakDaemon& daemon)
  : m_report(report), m_daemon(daemon), m_random(std::random_device{}())
{
}

// Both ends are included, and from must not be above to. The generator has no lock, so one object
// belongs to one thread.
int ControlChaos::Pick(int from, int to)
{
  return std::uniform_int_distribution<int>(from, to)(m_random);
}

std::string ControlChaos::Number(const std::vector<const char*>& choices)
{
  // The list must not be empty: it would ask Pick for the range 0 to -1.
  return choices[static_cast<size_t>(Pick(0, static_cast<int>(choices.size()) - 1))];
}

bool ControlChaos::Send(const std::string& message)
{
  // The default timeout of 5000 ms applies here; the "5 s" in the problem text is written by hand
  // and has to follow it.
  if (!SendControlMessage(message))
  {
    m_report.Problem("control socket", "message \"" + message.substr(0, 40) + "\" not taken within 5 s");
    // The stacks are printed for the first failure of this object only; later failures just add a
    // problem.
    if (!m_stacksshown)
    {
      m_stacksshown = true;
      printf("soak: the control socket takes nothing; the daemon's threads:\n%s\n", m_daemon.Stacks().c_str());
      fflush(stdout);
    }
    return false;
  }
  m_report.Count("control messages sent");
  return true;
}

std::string ControlChaos::RandomSetting()
{
  // 22 equally likely cases: 0 to 20 are written out and 21 falls to default. A new case needs a
  // higher upper bound here.
  switch (Pick(0, 21))
  {
    case 0: return "3dmode " + Number({"1", "2", "3", "0", "4", "-1"});
    case 1: return "cluster " + Number({"1", "2", "3", "5", "0", "-2", "200"});
    case 2: return "delay " + Number({"0", "1", "5", "20", "255", "-1", "300"});
    case 3: return "blackbar_h " + Number({"true", "false", "yes"});
    case 4: return "blackbar_v " + Number({"true", "false", "yes"});
    case 5: return "interval " + Number({"0.02", "0.05", "0.1", "0.3", "1", "0", "-1", "abc"});
    case 6: return "moodlamp_brightness " + Number({"0", "128", "255", "-5", "1000"});
    case 7:
    {
      char color[16];
      snprintf(color, sizeof(color), "%06x", Pick(0, 0xffffff));
      // Pick(0, 9) is 0 in one draw of ten, and then the malformed "xyz" goes out in place of six
      // hex digits.
      return std::string("static_color ") + (Pick(0, 9) ? color : "xyz");
    }
    case 8: return "color_sequence " + Number({"0", "1", "2", "3", "4", "5", "-1", "9"});
    case 9:
      return "adjust " + std::to_string(Pick(0, 300)) + " " + std::to_string(Pick(0, 300)) + " " +
             std::to_string(Pick(0, 300));
    case 10: return "speed " + Number({"0", "30", "100", "150", "-3", "x"});
    case 11: return "threshold " + Number({"0", "10", "100", "255", "300", "-4", "z"});
    case 12: return "gamma " + Number({"1", "0.5", "2.2", "0", "-1", "x"});
    case 13: return Number({"saturation ", "saturationmin ", "saturationmax "}) + Number({"0", "0.3", "1", "3", "-1"});
    case 14: return Number({"value ", "valuemin ", "valuemax "}) + Number({"0", "0.3", "1", "3", "-1"});
    case 15: return "autospeed " + Number({"0", "10", "100", "-1"});
    case 16: return Number({"interpolation ", "use "}) + Number({"true", "false", "maybe"});
    // SetBack has no message for the scan ranges, so a number accepted here would outlast the run.
    case 17: return Number({"hscanstart ", "hscanend ", "vscanstart ", "vscanend "}) + Number({"abc", "", "-"});
    // The empty string can come out of this list; Run leaves it unsent.
    case 18: return Number({"hello", "close", "mode 6", "mode", "nonsense 1", "", "   "});
    case 19:
    {
      std::string junk;
      // At least one byte, and none of them zero.
      int         size = Pick(1, 60);
      for (int i = 0; i < size; i++)
        junk += static_cast<char>(Pick(1, 255));
      return junk;
    }
    case 20: return std::string(static_cast<size_t>(Pick(1024, 3000)), 'a');
    // Two commands in one message, parted by a line feed.
    default: return "speed " + std::to_string(Pick(0, 100)) + "\nthreshold 3";
  }
}

void ControlChaos::SwitchMode(const std::string& mode)
{
  if (!Send("mode " + mode))
    return;
  m_report.Count("mode switches");
  // "stop" is counted under its mode number, so "mode stop" adds to "mode switches to 100".
  m_report.Count("mode switches to " + (mode == "stop" ? std::string("100") : mode));
}

void ControlChaos::Run(const std::atomic<bool>& stop)
{
  // Every run mode once, two passes of the grabber and two spells of the
  // server with its clients, in the first 10 s: what the daemon allocates
  // for them is in its memory figure after 10 s, and later growth is growth.
  const struct
  {
      const char* mode;
      // The waits add up to 9500 ms, which leaves half a second of the 10 s for the messages
      // themselves. A longer or additional step has to be made up for elsewhere.
      int         ms;
  } warmup[] = {{"0", 2500}, {"2", 1500}, {"1", 500},    {"2", 1500}, {"3", 500},
                {"4", 500},  {"5", 500},  {"stop", 500}, {"0", 1500}};
  for (const auto& step : warmup)
  {
    if (stop)
      return;
    SwitchMode(step.mode);
    // Sleeps in slices of 10 ms so that stop is noticed quickly even in the 2500 ms step.
    for (int slept = 0; slept < step.ms && !stop; slept += 10)
      USleep(10000);
  }

  // The server and the grabber more often than the effects: they are
  // where the clients and the receiver's faults meet the daemon.
  const char* const modes[] = {"0", "0", "0", "2", "2", "1", "3", "4", "5", "stop"};
  while (!stop)
  {
    int wait = Pick(50, 2000);
    for (int slept = 0; slept < wait && !stop; slept += 10)
      USleep(10000);
    if (stop)
      break;
    // The bounds must match the ten entries of modes. Mode 0 has three of them and so comes up in
    // about 30 % of the draws; the same mode may follow itself.
    SwitchMode(modes[Pick(0, 9)]);
    int settings = Pick(0, 3);
    for (int i = 0; i < settings && !stop; i++)
    {
      std::string setting = RandomSetting();
      // A setting that is taken counts twice: in Send as a message and here as a setting.
      if (!setting.empty() && Send(setting))
        m_report.Count("control settings sent");
    }
  }
}

bool ControlChaos::SetBack(SoakReport& report)
{
  // Upper limits before lower ones: a lower limit is held below its upper.
  const char* const messages[] = {"saturationmax 1",  "saturationmin 0",   "saturation 1", "valuemax 1",
                                  "valuemin 0",       "value 1",           "threshold 0",  "gamma 1",
                                  "autospeed 0",      "speed 100",         "use true",     "interpolation false",
                                  "color_sequence 0", "adjust 255 255 255"};
  for (const char* message : messages)
  {
    // The first failure ends the list, so the settings after it stay as Run left them.
    if (!SendControlMessage(message))
    {
      report.Problem("control socket", std::string("message \"") + message + "\" not taken within 5 s");
      return false;
    }
  }
  return true;
}
