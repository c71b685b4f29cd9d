#include "agent/collect/attribute.h"

namespace vorn {

CAttribute::CAttribute(const std::string& tag, eAttributeType type, const std::string& value)
    : m_strTag(tag), m_eType(type), m_lstValues{value} {}

CAttribute::CAttribute(const std::string& tag, eAttributeType type,
                       const std::list<std::string>& values)
    : m_strTag(tag), m_eType(type), m_lstValues(values) {}

CAttribute::CAttribute(const std::string& tag, eAttributeType type,
                       std::shared_ptr<std::list<CAttribute>> children)
    : m_strTag(tag), m_eType(type), m_spChildren(std::move(children)) {}

// Keyed by the tag constants, so a tag is spelt in one place. A top-level tag
// missing here is not placed in the request: the wire format warns
// "Unknown Attribute Tag encountered." and tests/attribute_test.cpp fails.
const std::map<std::string, std::string> g_mapAttributeSection = {
    {AttributeTags::pszSerialNumber, AttributeTags::pszHardware},
    {AttributeTags::pszUUID, AttributeTags::pszHardware},
    {AttributeTags::pszDiskList, AttributeTags::pszHardware},
    {AttributeTags::pszAdapters, AttributeTags::pszOS},
    {AttributeTags::pszPartitionID, AttributeTags::pszOS},
    {AttributeTags::pszHostname, AttributeTags::pszOS},
    {AttributeTags::pszDomainName, AttributeTags::pszOS},
    {AttributeTags::pszMajor, AttributeTags::pszOS},
    {AttributeTags::pszMinor, AttributeTags::pszOS},
    {AttributeTags::pszPatchVersion, AttributeTags::pszOS},
    {AttributeTags::pszBuild, AttributeTags::pszOS},
    {AttributeTags::pszArch, AttributeTags::pszOS},
    {AttributeTags::pszName, AttributeTags::pszOS},
    {AttributeTags::pszSuite, AttributeTags::pszOS},
    {AttributeTags::pszProductType, AttributeTags::pszOS},
    {AttributeTags::pszKernel, AttributeTags::pszOS},
    {AttributeTags::pszIsVirtual, AttributeTags::pszMisc},
    {AttributeTags::pszOXA, AttributeTags::pszProduct},
    {AttributeTags::pszMarovellin, AttributeTags::pszProduct},
};

}  // namespace vorn
