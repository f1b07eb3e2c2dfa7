#pragma once

#include "filesystem/Status.h"

#include <cstdint>
#include <vector>

namespace KOS {

// What a partition's file system needs around the programs with which the disk rewrites the partition's pages with
// their own bytes (a refresh in place). A cut of such a program tears the page, and a format whose mount puts a torn
// page back only beside a change, from the partition's backup page, needs one shown on the flash meanwhile.
//
// The disk owns this interface and the file system implements it: the file system hands the disk one when it mounts a
// partition that it can guard so, and the disk drops it when the partition is unmounted or its mount fails. The disk
// only asks; it learns nothing of the format behind the answers, and the file system learns nothing of the refresh.
// The disk's sector writes made from `Open` and `Close` are counted, but start no treatment and wait for none.
class RewriteGuard {
public:
    RewriteGuard() = default;
    RewriteGuard(const RewriteGuard&) = delete;
    RewriteGuard& operator=(const RewriteGuard&) = delete;
    virtual ~RewriteGuard() = default;

    // The pages, as the partition table numbers them, of which `Open` programs some, each with its backup: the disk
    // makes room for those programs in the ring before the pass that may open begins.
    virtual std::vector<uint16_t> PagesThatOpenPrograms() const = 0;
    // Whether a change shown by `Open` lets a mount put a page of the partition that a cut tore back from the backup
    // page, and gives no other page the backup's bytes. It reads the partition, so the disk asks once a pass.
    virtual bool CanProtect() = 0;
    // Before the disk programs a page of the partition whose bytes it holds in the partition's backup page, when the
    // guard can protect it. Where a change is shown already, the partition's own, nothing is written.
    virtual Status Open() = 0;
    // Before the disk programs a page whose bytes it holds elsewhere, and when a pass ends: takes back what `Open`
    // showed. Until that succeeds it stays shown, and the partition's next change takes it over.
    virtual Status Close() = 0;
};

} // namespace KOS
