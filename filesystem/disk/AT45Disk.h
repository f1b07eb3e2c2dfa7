#pragma once

#include "filesystem/disk/AreaWear.h"
#include "filesystem/disk/IKDOSDisk.h"
#include "filesystem/disk/SectorPages.h"

namespace KOS {

// What the two AT45 disks share: geometry, wear state and the walk of the cursor over the flagged areas.
// `Versioned` is `IKDOSDiskV1` or `IKDOSDiskV3`.
template <class Versioned>
class AT45Disk : public Versioned {
public:
    using Versioned::Versioned;

    Status Close() override
    {
        pages_.ForgetTornPage();
        wear_ = {};
        cursor_ = {};
        return Versioned::Close();
    }

    uint8_t AreaOfSector(uint16_t sector) override { return AreaOfPage(Store(), sector / this->SectorsPerPage()); }

    AreaWear& Wear() { return wear_; }
    const RefreshCursor& Cursor() const { return cursor_; }
    void FlagArea(uint8_t area) { wear_.FlagArea(area); }
    // Only while the cursor is idle, and it stays so for an area that the chip does not have.
    virtual Status StartAreaRefresh(uint8_t area) = 0;

protected:
    IKDataStorage& Store() { return *this->Storage(); }

    // The page at the cursor; does not move the cursor.
    virtual Status TreatPage() = 0;
    // After the last page. Makes the cursor idle.
    virtual Status CloseArea()
    {
        wear_.MarkTreated(cursor_.area);
        cursor_ = {};
        return Status::Ok;
    }

    // One maintenance step. Without work it leaves the last error alone.
    bool Step()
    {
        if (cursor_.IsIdle() && !wear_.AnyFlagged() && !pages_.HasTornPage())
            return false;
        return this->SetLastError(TreatNextPage()) == Status::Ok && !cursor_.IsIdle();
    }

    // Leaves the other flagged areas for later.
    Status FinishArea()
    {
        for (; cursor_.HasPageLeft(); ++cursor_.current)
            KOS_TRY(TreatPage());
        return cursor_.IsIdle() ? Status::Ok : CloseArea();
    }

    Status SettlePages() override
    {
        KOS_TRY(pages_.RepairTornPage(Store()));
        return FinishArea();
    }

    // The page with the newest ring copy has just been written, and is the one that a torn rewrite must not hit.
    Status RewriteInPlace()
    {
        if (this->HoldsNewestCopy(cursor_.current))
            return Status::Ok;
        return OutcomeOf(Store(), Store().RewritePage(cursor_.current));
    }

    AreaWear wear_;
    RefreshCursor cursor_;
    SectorPages pages_;

private:
    Status TreatNextPage()
    {
        KOS_TRY(pages_.RepairTornPage(Store()));
        if (!cursor_.IsIdle() && !cursor_.HasPageLeft())
            KOS_TRY(CloseArea());
        while (cursor_.IsIdle()) {
            if (!wear_.AnyFlagged())
                return Status::Ok;
            const uint8_t area = wear_.FirstFlagged();
            KOS_TRY(StartAreaRefresh(area));
            if (cursor_.IsIdle())
                wear_.ClearFlag(area);
        }
        KOS_TRY(TreatPage());
        ++cursor_.current;
        return Status::Ok;
    }
};

} // namespace KOS
