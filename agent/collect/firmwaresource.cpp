#include "agent/collect/firmwaresource.h"

#include "agent/collect/devicetree.h"
#include "agent/collect/hostnamesource.h"
#include "agent/collect/sysfsreader.h"
#include "agent/collect/wmicollection.h"
#include "agent/collect/wmiproviders.h"
#include "common/vornutils.h"

namespace vorn {

std::wstring FirmwareUUIDText(std::wstring uuid) {
    // The kernel prints the UUID in lower case; firmware tables as the query
    // class reports them use upper case.
    for (wchar_t& c : uuid) {
        if (c >= L'a' && c <= L'z') {
            c = static_cast<wchar_t>(c - L'a' + L'A');
        }
    }
    return uuid;
}

bool CWMISystemSource::hostName(std::string& name) {
    Collection* collection = m_pCollection.get();
    if (collection != nullptr && collection->m_bHostRead) {
        name = collection->m_strHost;
        return collection->m_bHostFound;
    }
    const bool found = m_spHostNames && m_spHostNames->GetHostName(name);
    if (collection != nullptr) {
        collection->m_bHostRead = true;
        collection->m_bHostFound = found;
        collection->m_strHost = name;
    }
    return found;
}

bool CWMISystemSource::canonicalName(const std::string& host, std::string& canonical) {
    Collection* collection = m_pCollection.get();
    if (collection == nullptr || !collection->m_fnLookup || collection->m_strLookupHost != host) {
        return m_spHostNames->GetCanonicalName(host, canonical);
    }
    if (!collection->m_bLookupTaken) {
        collection->m_bLookupTaken = true;
        collection->m_bLookupFound = collection->m_fnLookup(collection->m_strCanonical);
    }
    canonical = collection->m_strCanonical;
    return collection->m_bLookupFound;
}

WMIVariant CWMISystemSource::deviceTreeValue(const std::string& property) const {
    std::string text;
    if (HasDmi(m_strRoot) || !ReadDeviceTreeString(m_strRoot, property, text)) {
        return WMIVariant::Null();
    }
    return WMIVariant::String(
        DecodeSystemText(text, m_strRoot, std::string(kDeviceTreeBase) + "/" + property));
}

// The BIOS and the product UUID exist only where the firmware publishes DMI
// tables; without them the class has no object rather than an empty one. A
// machine without any DMI may describe itself in a device tree, whose serial
// number then stands for the BIOS's (a DMI machine without a serial never
// looks there).
std::vector<WMIObject> CWMISystemSource::bios(const std::vector<std::wstring>& wanted) const {
    WMIVariant serial = fileValue("sys/class/dmi/id/product_serial");
    if (serial.m_vt == WMI_VT_NULL) {
        serial = deviceTreeValue("serial-number");
    }
    if (serial.m_vt == WMI_VT_NULL) {
        return {};
    }
    return {MakeObject(wanted, [&](const std::wstring&) { return serial; })};
}

std::vector<WMIObject> CWMISystemSource::product(const std::vector<std::wstring>& wanted) const {
    WMIVariant uuid = fileValue("sys/class/dmi/id/product_uuid");
    if (uuid.m_vt == WMI_VT_NULL) {
        return {};
    }
    uuid.m_str = FirmwareUUIDText(std::move(uuid.m_str));
    return {MakeObject(wanted, [&](const std::wstring&) { return uuid; })};
}

std::vector<WMIObject> CWMISystemSource::computerSystem(const std::vector<std::wstring>& wanted) {
    std::string name;
    const bool haveHost = hostName(name);
    // The host field holds one label, as a computer name does. A static name
    // that is fully qualified (ip-172-31-1-2.ec2.internal) names its own
    // domain; a single label asks the resolver.
    const size_t firstDot = name.find('.');
    const std::string host = name.substr(0, firstDot);
    std::string domain;
    if (haveHost && firstDot != std::string::npos) {
        domain = name.substr(firstDot + 1);
    } else if (haveHost && Wants(wanted, L"Domain")) {
        std::string canonical;
        if (canonicalName(host, canonical)) {
            const size_t dot = canonical.find('.');
            if (dot != std::string::npos) {
                domain = canonical.substr(dot + 1);
            }
        }
    }
    return {MakeObject(wanted, [&](const std::wstring& name) {
        if (name == L"DNSHostName") {
            return haveHost ? WMIVariant::String(UTF8ToWideLossy(host)) : WMIVariant::Null();
        }
        if (name == L"Domain") {
            return haveHost ? WMIVariant::String(UTF8ToWideLossy(domain)) : WMIVariant::Null();
        }
        WMIVariant model = fileValue("sys/class/dmi/id/product_name");
        return model.m_vt == WMI_VT_NULL ? deviceTreeValue("model") : model;
    })};
}

}  // namespace vorn
