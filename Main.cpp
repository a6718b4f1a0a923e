#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Configuration.h"
#include "FlagManager.h"
#include "Util/Daemonize.h"
#include "Util/Log.h"
#include "Util/Misc.h"
#include "client/Corvane.h"
#include "grabber/GuiSocket.h"
#include "server/Device.h"
#include "server/MainLoop.h"

namespace
{
// The signal that ended the run, for the log line ordinary code writes.
volatile sig_atomic_t g_signal = 0;

// Each ends the program in order. SIGHUP is among them because a closed
// terminal would otherwise end it at once, the lights left on.
const struct
{
    int         number;
    const char* caught;
} kStopSignals[] = {
  {SIGTERM, "caught SIGTERM"},
  {SIGINT, "caught SIGINT"},
  {SIGHUP, "caught SIGHUP"},
};

// The log line for sig; none for a signal that does not stop the program.
const char* CaughtLine(int sig)
{
  for (const auto& stop : kStopSignals)
    if (stop.number == sig)
      return stop.caught;
  return nullptr;
}

// How many processes named corvane run, this one included; 999 when the
// check cannot be made.
int CountInstances()
{
  // pidof prints the process ids on one line and wc counts them, so "812 640" gives 2: this
  // process and one other.
  FILE* pipe = popen("pidof corvane |wc -w", "r");
  if (!pipe)
    return 999;
  std::string output;
  char        piece[128];
  size_t      got;
  while ((got = fread(piece, 1, 127, pipe)) > 0)
    output.append(piece, got);
  pclose(pipe);
  int32_t count = 0;
  ScanInteger(output.c_str(), count, IntBase::kDecimal, IntOverflow::kSaturate);
  return count;
}

// Asks every device thread to stop before joining the first. The lines
// carry the caller's tag (main's).
void StopDevices(std::vector<CDevice*>& devices, const char* function)
{
  PrintLog("Signaling devices to stop", function, false);
  for (CDevice* device : devices)
    device->AsyncStopThread();

  PrintLog("Waiting for devices to stop", function, false);
  for (size_t i = 0; i < devices.size(); i++)
  {
    PrintLog("Stop device %i from %i", function, false, static_cast<int>(i + 1), static_cast<int>(devices.size()));
    devices[i]->StopThread();
  }
}
} // namespace

void SignalHandler(int sig)
{
  if (CaughtLine(sig))
  {
    g_signal = sig;
    g_stop   = true;
  }
}

void PrintFlags(int argc, char** argv)
{
  std::string line = "starting";
  for (int i = 0; i < argc; i++)
    line += std::string(" ") + argv[i];
  LogInfo("%s", line.c_str());
}

int main(int argc, char** argv)
{
  KeepLargeBlocksMapped();

  printf("\nCorvane: ambient light for Linux TV receivers\n"
         "grabber, light server and light controllers, protocol version 5\n\n");
  fflush(stdout);

  int instances = CountInstances();
  if (instances == 999)
  {
    printf("ERROR: missing [pidof] Can't check if Corvane is already running, Exit...\n");
    fflush(stdout);
    exit(1);
  }
  if (instances == 2)
  {
    printf("ERROR: Corvane is already running, Exit...\n");
    fflush(stdout);
    exit(1);
  }

  remove(InfoPath());

  try
  {
    g_flagmanager.ParseFlags(argc, argv);
  }
  catch (const std::string& error)
  {
    PrintError(error);
    g_flagmanager.PrintHelpMessage();
    return 1;
  }

  if (g_flagmanager.m_printhelp)
  {
    g_flagmanager.PrintHelpMessage();
    return 1;
  }
  if (g_flagmanager.m_printoptions)
  {
    g_flagmanager.PrintCorvaneOptions();
    return 1;
  }

  CCorvane*  corvane = new CCorvane;
  CGuiSocket guisocket(corvane);

  logtostderr = true;
  SetLogFile("corvane.log");

  for (const auto& stop : kStopSignals)
  {
    // Started with the hang-up ignored (nohup), the program is meant to
    // outlive its terminal.
    struct sigaction was;
    if (stop.number == SIGHUP && sigaction(SIGHUP, nullptr, &was) == 0 && was.sa_handler == SIG_IGN)
      continue;
    signal(stop.number, SignalHandler);
  }
  signal(SIGPIPE, SIG_IGN);

  bool remote = g_flagmanager.m_remote;
  if (!remote)
  {
    CConfig config;
    if (!config.LoadConfigFromFile(g_flagmanager.m_configfile) || !config.CheckConfig())
      return 1;
  }

  if (g_flagmanager.m_fork)
    Daemonize();

  std::vector<CDevice*> devices;
  std::vector<CLight>   lights;
  CMainLoop             mainloop(lights, g_flagmanager, corvane, guisocket);

  if (!remote)
  {
    {
      CConfig config;
      if (!config.LoadConfigFromFile(g_flagmanager.m_configfile))
        return 1;
      if (!config.BuildConfig(mainloop, devices, lights))
        return 1;
    }

    for (size_t i = 0; i < devices.size(); i++)
    {
      LogInfo("Start device %i from %i", static_cast<int>(i + 1), static_cast<int>(devices.size()));
      devices[i]->StartThread();
    }

    corvane->m_local = true;
    if (!corvane->InitLocal(lights, mainloop))
    {
      LogError("InitLocal error!\n");
      StopDevices(devices, __PRETTY_FUNCTION__);
      return 1;
    }
  }

  while (!g_stop)
    mainloop.Process();

  if (const char* caught = CaughtLine(g_signal))
    PrintLog("%s", "SignalHandler", false, caught);

  if (!remote)
  {
    StopDevices(devices, __PRETTY_FUNCTION__);
    if (!g_flagmanager.m_nocleanup)
      mainloop.Cleanup();
  }

  remove(InfoPath());
  delete corvane;
  LogInfo("Exiting Corvane...");
  return 0;
}
