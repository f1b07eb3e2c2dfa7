#include "filesystem/core/Listing.h"

#include <algorithm>
#include <utility>

namespace KOS {

void ListingSet::Add(const std::shared_ptr<Listing>& listing)
{
    std::erase_if(listings_, [](const std::weak_ptr<Listing>& other) { return other.expired(); });
    listings_.push_back(listing);
}

bool ListingSet::Contains(const Listing* listing) const
{
    return listing != nullptr &&
           std::ranges::any_of(listings_, [&](const auto& member) { return member.lock().get() == listing; });
}

void ListingSet::ConcludeRemoval(bool happened)
{
    const std::optional<Removal> removal = std::exchange(announced_, std::nullopt);
    if (!removal || !happened)
        return;
    for (const std::weak_ptr<Listing>& member : listings_) {
        const std::shared_ptr<Listing> listing = member.lock();
        if (!listing || listing->directory != removal->directory)
            continue;
        // The freed slot may come back as a new entry further down, which is no loop.
        listing->guard = {};
        if (listing->cursor.entry == removal->entry)
            listing->cursor.entry = removal->predecessor == removal->directory ? kNoLink : removal->predecessor;
    }
}

} // namespace KOS
