// Who may hold how many of the local socket's connections at once.
//
// Every local user may connect, so without shares one user who opens
// connections and sends nothing could take every slot and lock out root. The
// slots are therefore split: users other than the privileged ones (root and
// the agent's own user) hold at most 'perUid' each and 'shared' together;
// the privileged users draw from a reserve of their own that nobody else can
// touch, so their connections always find a slot while the reserve lasts
// (it is bounded too, so that even a runaway root client cannot exhaust the
// agent's descriptors).
//
// Not thread-safe: the one thread that accepts and closes connections owns it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <unordered_map>
#include <vector>

namespace vorn {

class CConnectionSlots {
public:
    // 'privileged' lists the uids served from the reserve.
    CConnectionSlots(size_t shared, size_t perUid, size_t reserved, std::vector<uid_t> privileged);

    // Takes a slot for a new connection of 'uid'; false (nothing taken) when
    // its share, or the pool it draws from, is used up.
    bool Take(uid_t uid);
    // Gives back a slot taken by Take for 'uid'. A uid holding none is
    // ignored.
    void Release(uid_t uid);

    // Slots held now, by everyone.
    size_t Held() const { return m_sharedHeld + m_reservedHeld; }

private:
    bool isPrivileged(uid_t uid) const;

    const size_t m_shared;
    const size_t m_perUid;
    const size_t m_reserved;
    const std::vector<uid_t> m_privileged;
    size_t m_sharedHeld = 0;
    size_t m_reservedHeld = 0;
    std::unordered_map<uid_t, size_t> m_heldByUid;  // unprivileged uids holding a slot
};

}  // namespace vorn
