#ifndef CORVANE_CONFIGURATION_H
#define CORVANE_CONFIGURATION_H

#include <string>
#include <vector>

#include "server/Color.h"
#include "server/Device.h"
#include "server/Light.h"

class CMainLoop;
class CDeviceRS232;
class CDeviceAmbioder;
class CDeviceUsb;

// One stored line of the configuration file, as read, with its number in the file.
class CConfigLine
{
  public:
    CConfigLine(int number, const std::string& text) : linenr(number), line(text) {}

    int         linenr; // counted from 1 over every physical line
    std::string line;   // without its line feed; a carriage return stays
};

// The lines of one "[device]", "[color]" or "[light]" section, in file order.
class CConfigGroup
{
  public:
    std::vector<CConfigLine> lines;
};

// The configuration file: read once into lines sorted by section, then either
// checked line by line or built into the server's address, devices, colours
// and lights. Every fault is logged with the file name (and line number).
// Main thread only, during start-up.
class CConfig
{
  public:
    CConfig();

    // False only when the file cannot be opened; a read error keeps the lines read before it.
    bool LoadConfigFromFile(std::string file);

    // All four section checks, so that every fault is reported in one pass.
    bool CheckConfig();
    bool CheckGlobalConfig();
    bool CheckDeviceConfig();
    bool CheckColorConfig();
    bool CheckLightConfig();

    void PrintConfig();

    // Builds without checking again: address and port into the main loop,
    // one device per "[device]" section, the lights with their channel
    // bindings. Whatever was built before a failure stays in the lists.
    bool BuildConfig(CMainLoop& mainloop, std::vector<CDevice*>& devices, std::vector<CLight>& lights);
    void BuildServerConfig(CMainLoop& mainloop);
    bool BuildColorConfig(std::vector<CColor>& colors);
    bool BuildLightConfig(std::vector<CLight>& lights, std::vector<CDevice*>& devices, std::vector<CColor>& colors);
    bool SetLightName(CLight& light, std::vector<CConfigLine>& lines, int lightnr);
    void SetLightScanRange(CLight& light, std::vector<CConfigLine>& lines);
    bool BuildDeviceConfig(std::vector<CDevice*>& devices, CMainLoop& mainloop);

    // One device type: the word of its "type" line, the code its driver
    // gets through SetType, how the object is made, and the keys its builder
    // reads, in this order. Every key is one of the device key table, which
    // checks it and knows its setter.
    struct DeviceType
    {
        std::string name;
        int         code;
        CDevice* (*make)(CMainLoop& mainloop);
        std::vector<std::string> required;  // the first whose setter fails ends the build
        std::vector<std::string> optional;  // read after the required ones
        std::vector<std::string> aftertype; // read after SetType; only "momo" has any (SetType adds no bytes for it)
        // Calls the type's builder.
        bool (*build)(CConfig& config, CDevice*& device, int devicenr, CMainLoop& mainloop, const DeviceType& type);
    };

    // Every type BuildDeviceConfig knows; a new one needs only its entry here.
    static std::vector<DeviceType>& DeviceTypes();
    static const DeviceType*        FindDeviceType(const std::string& name);

    // Device builders: device is set as soon as the object exists. The
    // serial frame types "momo", "atmo", "karate" and "sedu" share
    // BuildRS232, which also refuses "bits" together with "max"; every other
    // type's builder only calls BuildDevice with the type's name.
    bool BuildDevice(CDevice*& device, int devicenr, CMainLoop& mainloop, const std::string& type);
    bool BuildPopen(CDevice*& device, int devicenr, CMainLoop& mainloop);
    bool BuildRS232(CDevice*& device, int devicenr, CMainLoop& mainloop, const std::string& type);
    bool BuildLtbl(CDevice*& device, int devicenr, CMainLoop& mainloop);
    bool BuildDioder(CDevice*& device, int devicenr, CMainLoop& mainloop);
    bool BuildAmbioder(CDevice*& device, int devicenr, CMainLoop& mainloop);
    bool BuildiBeLight(CDevice*& device, int devicenr, CMainLoop& mainloop);
    bool BuildLightpack(CDevice*& device, int devicenr, CMainLoop& mainloop);

    // Required settings: false (with a message) when the key is missing.
    bool SetDeviceName(CDevice* device, int devicenr);
    bool SetDeviceOutput(CDevice* device, int devicenr);
    bool SetDeviceChannels(CDevice* device, int devicenr);
    bool SetDeviceRate(CDevice* device, int devicenr);
    bool SetDeviceInterval(CDevice* device, int devicenr);
    bool SetDevicePrecision(CDeviceAmbioder*& device, int devicenr);
    // True when the key is present.
    bool SetDeviceBits(CDeviceRS232* device, int devicenr);
    bool SetDeviceMax(CDeviceRS232* device, int devicenr);
    // Optional settings: without the key the device keeps its default.
    void SetDeviceAllowSync(CDevice* device, int devicenr);
    void SetDeviceDebug(CDevice* device, int devicenr);
    void SetDeviceDelayAfterOpen(CDevice* device, int devicenr);
    void SetDeviceThreadPriority(CDevice* device, int devicenr);
    void SetDevicePrefix(CDeviceRS232* device, int devicenr);
    void SetDevicePostfix(CDeviceRS232* device, int devicenr);
    void SetDeviceBus(CDeviceUsb* device, int devicenr);
    void SetDeviceAddress(CDeviceUsb* device, int devicenr);
    void SetDeviceSerial(CDeviceUsb* device, int devicenr);

    // The number of the first line whose first word is key, with line set to
    // the rest after the key; -1 when there is none.
    static int  GetLineWithKey(std::string key, std::vector<CConfigLine>& lines, std::string& line);
    static void TabsToSpaces(std::string& line);

    // The most channels one device may have; more is refused by the check
    // and the builder rather than allocated.
    static const int kMaxChannels = 65535;

  private:
    // Runs the setters of keys in order; with required, the first that fails
    // ends it with false.
    bool ReadDeviceKeys(const std::vector<std::string>& keys, CDevice* device, int devicenr, bool required);
    // Makes the device and runs the setters of its required and optional keys.
    bool StartDevice(const DeviceType& type, CDevice*& device, int devicenr, CMainLoop& mainloop);
    // SetType with the type's code, then its after-type keys.
    void FinishDevice(const DeviceType& type, CDevice* device, int devicenr);
    std::vector<CConfigLine>& DeviceLines(int devicenr);

  public:
    std::string               m_filename;
    std::vector<CConfigLine>  m_globalconfiglines;
    std::vector<CConfigGroup> m_devicelines;
    std::vector<CConfigGroup> m_colorlines;
    std::vector<CConfigGroup> m_lightlines;
};

#endif
