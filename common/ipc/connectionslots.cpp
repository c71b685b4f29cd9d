#include "common/ipc/connectionslots.h"

#include <algorithm>
#include <utility>

namespace vorn {

CConnectionSlots::CConnectionSlots(size_t shared, size_t perUid, size_t reserved,
                                   std::vector<uid_t> privileged)
    : m_shared(shared),
      m_perUid(perUid),
      m_reserved(reserved),
      m_privileged(std::move(privileged)) {}

bool CConnectionSlots::isPrivileged(uid_t uid) const {
    return std::find(m_privileged.begin(), m_privileged.end(), uid) != m_privileged.end();
}

bool CConnectionSlots::Take(uid_t uid) {
    if (isPrivileged(uid)) {
        if (m_reservedHeld >= m_reserved) {
            return false;
        }
        ++m_reservedHeld;
        return true;
    }
    if (m_sharedHeld >= m_shared) {
        return false;
    }
    size_t& held = m_heldByUid[uid];
    if (held >= m_perUid) {
        return false;
    }
    ++held;
    ++m_sharedHeld;
    return true;
}

void CConnectionSlots::Release(uid_t uid) {
    if (isPrivileged(uid)) {
        if (m_reservedHeld > 0) {
            --m_reservedHeld;
        }
        return;
    }
    auto it = m_heldByUid.find(uid);
    if (it == m_heldByUid.end()) {
        return;
    }
    // The entry goes with the last slot, so the map holds only the uids
    // connected now, however many have come and gone.
    if (--it->second == 0) {
        m_heldByUid.erase(it);
    }
    --m_sharedHeld;
}

}  // namespace vorn
