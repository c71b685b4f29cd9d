// What the query classes of CWMISystemSource share across their source files:
// the memory of one collection and the building of an object from a lookup.
// Included only by the files that define CWMISystemSource's members.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/collect/hostnamesource.h"
#include "agent/collect/wmiproviders.h"

namespace vorn {

inline bool Wants(const std::vector<std::wstring>& wanted, const wchar_t* name) {
    return std::find(wanted.begin(), wanted.end(), name) != wanted.end();
}

// Builds one object with the wanted properties, in the order given, from a
// lookup that yields each property's value.
template <typename Lookup>
WMIObject MakeObject(const std::vector<std::wstring>& wanted, Lookup lookup) {
    WMIObject object;
    for (const std::wstring& name : wanted) {
        object.m_properties.emplace_back(name, lookup(name));
    }
    return object;
}

// A drive of sys/block as the disk listing found it: a drive (not hidden, not
// optical, not another path to a disk listed before it), where its link into
// the device tree leads, and its serial, read once.
struct CWMISystemSource::DiskRecord {
    std::string m_strName;
    std::string m_strDevicePath;  // the sys/block link's target, empty when unreadable
    WMIVariant m_serial;
    // The disk's directory, kept open for the collection's later queries
    // (for the first kMaxOpenDisks disks only: a machine with thousands of
    // LUNs must not run out of descriptors); null: opened again when needed.
    std::shared_ptr<DiskDirectory> m_spDirectory;
    static constexpr size_t kMaxOpenDisks = 64;
};

// What one collection has read. A lookup is taken at most once.
struct CWMISystemSource::Collection {
    bool m_bHostRead = false;
    bool m_bHostFound = false;
    std::string m_strHost;

    std::string m_strLookupHost;  // the host whose canonical name is being looked up
    IHostNameSource::PendingName m_fnLookup;
    bool m_bLookupTaken = false;
    bool m_bLookupFound = false;
    std::string m_strCanonical;

    bool m_bReleaseRead = false;
    bool m_bReleaseFound = false;
    std::map<std::string, std::string> m_release;

    bool m_bKernelRead = false;
    bool m_bKernelFound = false;
    std::wstring m_strKernel;

    bool m_bDisksListed = false;
    std::vector<DiskRecord> m_disks;
};

}  // namespace vorn
