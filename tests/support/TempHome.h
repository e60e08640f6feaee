#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include <unistd.h>

#include <juce_core/juce_core.h>

namespace vodedetest
{
// Points HOME (and with it the plug-in's application-data folder, where the rig's advertisement
// lives) at a fresh folder for the life of the object; restores HOME and removes the folder
// afterwards. A rig started meanwhile inherits it.
class TempHome
{
public:
    TempHome()
    {
        if (const char* old = std::getenv ("HOME"))
            previous = old;
        char pattern[] = "/tmp/vodede-home-XXXXXX";
        if (const char* made = ::mkdtemp (pattern))
            dir = juce::File (made);
        ::setenv ("HOME", dir.getFullPathName().toRawUTF8(), 1);
    }

    ~TempHome()
    {
        if (previous)
            ::setenv ("HOME", previous->c_str(), 1);
        else
            ::unsetenv ("HOME");
        dir.deleteRecursively();
    }

    TempHome (const TempHome&) = delete;
    TempHome& operator= (const TempHome&) = delete;

    const juce::File& folder() const { return dir; }

    // Writes the rig's advertisement file where the plug-in reads it.
    void writeAdvert (const juce::String& json) const
    {
        auto f = dir.getChildFile (".config/Corvane/vodede-local.json");
        f.getParentDirectory().createDirectory();
        f.replaceWithText (json);
    }

private:
    juce::File dir;
    std::optional<std::string> previous;
};
} // namespace vodedetest
