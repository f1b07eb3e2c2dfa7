#pragma once

#include "filesystem/core/ObjectDescriptor.h"
#include "filesystem/format/LoopGuard.h"

#include <memory>
#include <optional>
#include <vector>

namespace KOS {

// A listing under way. Its path object owns it; the directory is not open between two steps.
struct Listing {
    FileCursor& cursor;
    SlotAddress directory;
    LoopGuard guard{};
};

// The listings of one partition, kept so that each outlives the removal of the entry it stands on.
class ListingSet {
public:
    void Add(const std::shared_ptr<Listing>& listing);
    bool Contains(const Listing* listing) const;
    void Clear() { *this = {}; }

    struct Removal {
        SlotAddress entry;
        SlotAddress directory;
        SlotAddress predecessor; // The directory itself for its first entry.
    };

    // A removal that fails half way is known to have happened or not only when the partition has been settled.
    void AnnounceRemoval(const Removal& removal) { announced_ = removal; }
    const std::optional<Removal>& AnnouncedRemoval() const { return announced_; }
    void ConcludeRemoval(bool happened);

private:
    std::vector<std::weak_ptr<Listing>> listings_;
    std::optional<Removal> announced_;
};

} // namespace KOS
