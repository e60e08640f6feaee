#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include <unistd.h>

#include <juce_core/juce_core.h>

#include "AdvertFile.h"

namespace vodedetest
{
// Sets one environment variable for the life of the object, then puts back what was there.
class ScopedEnv
{
public:
    ScopedEnv (const char* variable, const juce::String& value) : name (variable)
    {
        if (const char* old = std::getenv (variable))
            previous = old;
        ::setenv (variable, value.toRawUTF8(), 1);
    }

    ~ScopedEnv()
    {
        if (previous)
            ::setenv (name.c_str(), previous->c_str(), 1);
        else
            ::unsetenv (name.c_str());
    }

    ScopedEnv (const ScopedEnv&) = delete;
    ScopedEnv& operator= (const ScopedEnv&) = delete;

private:
    std::string name;
    std::optional<std::string> previous;
};

// Points HOME (and with it the plug-in's application-data folder, where the rig's advertisement
// lives) at a fresh folder for the life of the object; restores HOME and removes the folder
// afterwards. A rig started meanwhile inherits it.
class TempHome
{
public:
    TempHome() : dir (makeFolder()), home ("HOME", dir.getFullPathName()) {}
    ~TempHome() { dir.deleteRecursively(); }

    TempHome (const TempHome&) = delete;
    TempHome& operator= (const TempHome&) = delete;

    const juce::File& folder() const { return dir; }

    // Where the plug-in looks for the rig's advertisement while this HOME holds.
    juce::File advertFile() const { return advertFileIn (dir.getChildFile (".config")); }

    // Writes the rig's advertisement file where the plug-in reads it.
    void writeAdvert (const juce::String& json) const
    {
        const auto f = advertFile();
        f.getParentDirectory().createDirectory();
        f.replaceWithText (json);
    }

private:
    static juce::File makeFolder()
    {
        char pattern[] = "/tmp/vodede-home-XXXXXX";
        const char* made = ::mkdtemp (pattern);
        return made != nullptr ? juce::File (made) : juce::File();
    }

    juce::File dir;
    ScopedEnv home;
};
} // namespace vodedetest
