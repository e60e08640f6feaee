#pragma once

#include <ctime>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

#include <juce_core/juce_core.h>

namespace vodedetest
{
// Where the rig's advertisement lies in an application-data folder (on this platform "~/.config").
// Written out here rather than taken from the plug-in, so that tests can check the plug-in's own.
inline juce::File advertFileIn (const juce::File& applicationData)
{
    return applicationData.getChildFile ("Corvane").getChildFile ("vodede-local.json");
}

// An advertisement within the size limit whose "streams" holds `fillers` distinct keys that name
// no stream ("10000", "10001", …, each with the value 0) between stream 2 (shmName + "-2", 1024
// frames) and stream 1 (shmName, ringFrames), both stereo; rig pid and plug-in version 1.2.0.
inline std::string manyStreamKeysAdvert (const std::string& shmName, int pid, uint32_t ringFrames, int fillers = 25000)
{
    std::string text = "{\"pid\": " + std::to_string (pid) + ", \"pluginVersion\": \"1.2.0\", \"streams\": {\"2\": "
                       + "{\"shmName\": \"" + shmName + "-2\", \"channels\": 2, \"ringFrames\": 1024}";
    text.reserve (text.size() + static_cast<size_t> (fillers) * 10 + 100);
    for (int i = 0; i < fillers; ++i)
        text += ",\"" + std::to_string (10000 + i) + "\":0";
    return text + ", \"1\": {\"shmName\": \"" + shmName
           + "\", \"channels\": 2, \"ringFrames\": " + std::to_string (ringFrames) + "}}}";
}

// Sets a file's modification time, as if it had been last written then.
inline bool setModifiedTime (const juce::File& file, time_t seconds)
{
    const timespec times[2] = { { 0, UTIME_OMIT }, { seconds, 0 } };
    return ::utimensat (AT_FDCWD, file.getFullPathName().toRawUTF8(), times, 0) == 0;
}
} // namespace vodedetest
