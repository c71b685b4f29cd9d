// The attribute record and the tag-to-section table.
#include <gtest/gtest.h>

#include <iterator>
#include <set>

#include "agent/collect/attribute.h"

namespace vorn {
namespace {

TEST(Attribute, CopiesShareTheirChildren) {
    auto children = std::make_shared<std::list<CAttribute>>();
    children->emplace_back(AttributeTags::pszUDID, eAttributeTypeString, "");
    const CAttribute original(AttributeTags::pszMarovellin, eAttributeTypeObject, children);
    const CAttribute copy = original;  // NOLINT(performance-unnecessary-copy-initialization)
    EXPECT_EQ(copy.m_spChildren.get(), original.m_spChildren.get());
    EXPECT_TRUE(copy.m_lstValues.empty());
    ASSERT_EQ(copy.m_spChildren->size(), 1u);
    // An empty value is still a value.
    EXPECT_EQ(copy.m_spChildren->front().m_lstValues, std::list<std::string>{""});
    EXPECT_EQ(copy.m_spChildren->front().m_spChildren, nullptr);
}

// The property the wire format relies on: every tag an attribute carries at
// the top level has a section, and one of the four the request document has;
// tags used only inside nested objects have none. Nothing else is in the
// table. (The collector's own output is checked against the table by the
// machine fixtures of attributecollector_test.cpp.)
TEST(Attribute, EveryTopLevelTagHasASectionAndNestedTagsNone) {
    using namespace AttributeTags;
    const std::set<std::string> sections = {pszHardware, pszOS, pszMisc, pszProduct};
    const char* const topLevel[] = {pszSerialNumber, pszUUID,       pszDiskList,    pszPartitionID,
                                    pszHostname,     pszDomainName, pszMajor,       pszMinor,
                                    pszPatchVersion, pszBuild,      pszArch,        pszName,
                                    pszSuite,        pszKernel,     pszProductType, pszIsVirtual,
                                    pszAdapters,     pszOXA,        pszMarovellin};
    for (const char* tag : topLevel) {
        const auto section = g_mapAttributeSection.find(tag);
        ASSERT_NE(section, g_mapAttributeSection.end()) << tag;
        EXPECT_EQ(sections.count(section->second), 1u) << tag << " -> " << section->second;
    }
    EXPECT_EQ(g_mapAttributeSection.size(), std::size(topLevel));
    for (const char* nested : {pszInternal, pszMac, pszActive, pszIpv4, pszIpv6, pszUDID}) {
        EXPECT_EQ(g_mapAttributeSection.count(nested), 0u) << nested;
    }
    // The sections the wire format places by name.
    EXPECT_EQ(g_mapAttributeSection.at(pszAdapters), "os");
    EXPECT_EQ(g_mapAttributeSection.at(pszIsVirtual), "misc");
    EXPECT_EQ(g_mapAttributeSection.at(pszOXA), "product");
}

}  // namespace
}  // namespace vorn
