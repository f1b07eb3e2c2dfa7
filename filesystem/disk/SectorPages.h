#pragma once

#include "filesystem/Status.h"
#include "filesystem/disk/AreaWear.h"
#include "filesystem/disk/IKDataStorage.h"

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace KOS {

// The status of the store's operation that has just answered `succeeded`.
Status OutcomeOf(const IKDataStorage& storage, bool succeeded);

// An area above 32 is the fatal assertion.
uint8_t AreaOfPage(const IKDataStorage& storage, unsigned page);

// Where a sector lies on the chip.
struct SectorPlace {
    uint16_t page = 0;
    uint16_t offset = 0;
    uint16_t size = 0;
    uint8_t area = 0;

    // `OutOfRange` beyond the chip, `NotFound` without a store.
    static Result<SectorPlace> Of(const IKDataStorage* storage, uint16_t sector, uint16_t size);
};

// Reads and writes single sectors of physical pages, and puts back the pages that the disk's own programs tore.
//
// The chip programs whole pages, so a write that fails may have destroyed the sector's neighbours. Such a page is
// remembered and put back before it is read and before anything else is written. Until then its backup stays as it
// is, for the next mount. A page whose refresh a cut tore is put back here too, from the copy that the refresh held.
class SectorPages {
public:
    static constexpr uint16_t kNoBackup = 0;

    // From then on every program that a write or a repair asks for counts in its page's area, also one that fails:
    // the page may have been programmed all the same.
    void CountProgramsIn(AreaWear& wear) { wear_ = &wear; }
    // Asked before the programs of a write or a repair, with their pages, so that the counts on the flash can be
    // made to cover them first. It may write and read other pages, and even put the torn page back itself.
    using RoomMaker = std::function<Status(std::span<const uint16_t> pages)>;
    void MakeRoomWith(RoomMaker maker) { makeRoom_ = std::move(maker); }

    Status Read(IKDataStorage& storage, const SectorPlace& place, uint8_t* buffer);
    // Saves the page to `backupPage` first. Given what the page holds now, whole, it saves those bytes and does not
    // read the page for them.
    Status Write(IKDataStorage& storage, const SectorPlace& place, const uint8_t* buffer, uint16_t backupPage,
                 std::span<const uint8_t> present = {});

    bool HasTornPage() const { return !tornContents_.empty(); }
    // A program of the whole page that failed.
    void RememberTornPage(uint16_t page, std::vector<uint8_t> contents)
    {
        tornPage_ = page;
        tornContents_ = std::move(contents);
    }
    // Makes room for its program first.
    Status RepairTornPage(IKDataStorage& storage);
    // At once, and with no room made first: for a page whose refresh a cut tore, whose record any ring copy would
    // retire while the page is still torn. Should the program fail, the page is remembered as torn.
    Status PutBackWithoutRoom(IKDataStorage& storage, uint16_t page, std::vector<uint8_t> contents);
    // For a store that was closed: somebody else may have written to it since.
    void ForgetTornPage() { tornContents_.clear(); }

private:
    // The one program that puts a torn page back.
    Status ProgramTornPage(IKDataStorage& storage);
    void Count(const IKDataStorage& storage, uint16_t page);
    Status MakeRoom(std::span<const uint16_t> pages) { return makeRoom_ ? makeRoom_(pages) : Status::Ok; }

    AreaWear* wear_ = nullptr;
    RoomMaker makeRoom_;
    uint16_t tornPage_ = 0;
    std::vector<uint8_t> tornContents_;
};

} // namespace KOS
