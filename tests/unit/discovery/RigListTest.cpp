#include <gtest/gtest.h>

#include "net/VodedeMdnsBrowser.h"

using corvane::vodede::DiscoveredRig;
using corvane::vodede::VodedeMdnsBrowser;

namespace
{
std::string namesOf (const std::vector<DiscoveredRig>& rigs)
{
    std::string out;
    for (const auto& r : rigs)
        out += r.name.toStdString() + " ";
    return out;
}
} // namespace

// The list logic alone, fed as the DNS-SD callbacks feed it.
TEST (RigList, KeepsDiscoveryOrderUpdatesInPlaceAndReaddsAtTheEnd)
{
    VodedeMdnsBrowser browser;
    browser.onResolved ("A", "a.local", 1, { { 1, "" } }, 0);
    browser.onResolved ("B", "b.local", 2, { { 1, "" } }, 0);
    browser.onResolved ("C", "c.local", 3, { { 1, "" } }, 0);

    browser.onResolved ("B", "b2.local", 8713, { { 2, "Two" }, { 5, "" } }, 66051);
    auto rigs = browser.snapshot();
    ASSERT_EQ (namesOf (rigs), "A B C ");
    EXPECT_EQ (rigs[1].host, "b2.local");
    EXPECT_EQ (rigs[1].port, 8713);
    ASSERT_EQ (rigs[1].streams.size(), 2u);
    EXPECT_EQ (rigs[1].streams[0].name, "Two");
    EXPECT_EQ (rigs[1].pluginVersion, 66051u);

    browser.onRemoved ("b"); // names compare exactly
    EXPECT_EQ (namesOf (browser.snapshot()), "A B C ");
    browser.onRemoved ("B");
    EXPECT_EQ (namesOf (browser.snapshot()), "A C ");
    browser.onResolved ("B", "b.local", 2, { { 1, "" } }, 0);
    EXPECT_EQ (namesOf (browser.snapshot()), "A C B ");

    rigs.clear(); // a snapshot is the caller's own copy
    EXPECT_EQ (browser.snapshot().size(), 3u);

    browser.stop(); // on an idle browser it only empties the list
    EXPECT_TRUE (browser.snapshot().empty());
}
