#include "agent/collect/wmiproviders.h"

#include <algorithm>

#include "agent/collect/hostnamesource.h"
#include "agent/collect/sysfsreader.h"
#include "agent/collect/wmicollection.h"

namespace vorn {

namespace {

enum eClassId { eBIOS, eProduct, eComputerSystem, eOperatingSystem, eVolume, eDiskDrive };

struct ClassEntry {
    eClassId m_id;
    WMIClassSchema m_schema;
};

const std::vector<ClassEntry>& Classes() {
    static const std::vector<ClassEntry> classes = {
        {eBIOS, {L"Win32_BIOS", {L"SerialNumber"}}},
        {eProduct, {L"Win32_ComputerSystemProduct", {L"UUID"}}},
        {eComputerSystem, {L"Win32_ComputerSystem", {L"DNSHostName", L"Domain", L"Model"}}},
        {eOperatingSystem,
         {L"Win32_OperatingSystem",
          {L"Version", L"BuildNumber", L"OSArchitecture", L"Caption", L"OSProductSuite",
           L"ProductType", L"SystemDrive", L"KernelRelease"}}},
        {eVolume, {L"Win32_Volume", {L"DeviceID", L"DriveLetter"}}},
        {eDiskDrive, {L"Win32_DiskDrive", {L"SerialNumber", L"MediaType", L"Model"}}},
    };
    return classes;
}

// Names of classes and properties are ASCII (the query reader takes no
// other letters): their case is folded without the locale's tables.
bool EqualsAsciiIgnoreCase(const std::wstring& a, const std::wstring& b) {
    auto fold = [](wchar_t c) { return (c >= L'A' && c <= L'Z') ? c - L'A' + L'a' : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [&](wchar_t x, wchar_t y) { return fold(x) == fold(y); });
}

}  // namespace

CWMISystemSource::CWMISystemSource(std::string sysRoot, std::shared_ptr<IHostNameSource> hostNames)
    : m_strRoot(std::move(sysRoot)), m_spHostNames(std::move(hostNames)) {}

CWMISystemSource::~CWMISystemSource() = default;

void CWMISystemSource::BeginCollection() {
    m_pCollection = std::make_unique<Collection>();
    // The domain of a host name of one label comes from the resolver, which
    // may take a while: it answers while the other sources are read.
    std::string name;
    if (hostName(name) && name.find('.') == std::string::npos) {
        m_pCollection->m_strLookupHost = name;
        m_pCollection->m_fnLookup = m_spHostNames->StartCanonicalName(name);
    }
}

void CWMISystemSource::EndCollection() {
    m_pCollection.reset();
}

const WMIClassSchema* CWMISystemSource::FindClass(const std::wstring& name) {
    for (const ClassEntry& entry : Classes()) {
        if (EqualsAsciiIgnoreCase(entry.m_schema.m_strName, name)) {
            return &entry.m_schema;
        }
    }
    return nullptr;
}

std::vector<WMIObject> CWMISystemSource::Enumerate(const WMIClassSchema& schema,
                                                   const std::vector<std::wstring>& wanted) {
    for (const ClassEntry& entry : Classes()) {
        if (&entry.m_schema != &schema) {
            continue;
        }
        switch (entry.m_id) {
            case eBIOS:
                return bios(wanted);
            case eProduct:
                return product(wanted);
            case eComputerSystem:
                return computerSystem(wanted);
            case eOperatingSystem:
                return operatingSystem(wanted);
            case eVolume:
                return volumes(wanted);
            case eDiskDrive:
                return diskDrives(wanted);
        }
    }
    return {};
}

WMIVariant CWMISystemSource::fileValue(const std::string& relativePath) const {
    std::wstring text;
    if (ReadSysText(m_strRoot, relativePath, text) != eSysFileResult::Read) {
        return WMIVariant::Null();
    }
    return WMIVariant::String(std::move(text));
}

}  // namespace vorn

const WMIVariant* WMIObject::Find(const std::wstring& name) const {
    for (const auto& property : m_properties) {
        if (property.first == name) {
            return &property.second;
        }
    }
    return nullptr;
}
