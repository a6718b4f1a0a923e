#ifndef CORVANE_TESTS_LOCALENGINE_H
#define CORVANE_TESTS_LOCALENGINE_H

#include <vector>

#include "FlagManager.h"
#include "client/Corvane.h"
#include "grabber/Grabber.h"
#include "grabber/GuiSocket.h"
#include "server/Light.h"
#include "server/MainLoop.h"

// The capture engine linked to a main loop of this process, a local client
// with the same lights, and the grabber settings on a control socket whose
// thread is not started: what the frame grabber of one pass works with.
// Header only, for the tests, the benchmarks and the fuzz targets alike.
struct LocalEngine
{
    explicit LocalEngine(const std::vector<CLight>& configured = {})
      : lights(configured), gui(&corvane), mainloop(lights, flags, &corvane, gui),
        grabber(gui, &corvane, &local, stop, false)
    {
      corvane.m_local = true;
      corvane.InitLocal(lights, mainloop);
      local.InitLights(lights);
    }

    std::vector<CLight> lights;
    CFlagManager        flags;
    CCorvane            corvane;
    CGuiSocket          gui;
    CMainLoop           mainloop;
    CClient             local;
    CAtomicFlag         stop;
    CGrabber            grabber;
};

#endif
