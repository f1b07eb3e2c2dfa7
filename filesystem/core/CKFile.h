#pragma once

#include "filesystem/core/CKDiskObject.h"

#include <span>

namespace KOS {

class CKFile : public CKDiskObject {
public:
    // Bits of an open mode. Append counts only together with write.
    static constexpr uint8_t kRead = 1;
    static constexpr uint8_t kWrite = 2;
    static constexpr uint8_t kAppend = 4;

    CKFile() = default;
    // The status of the path stays in the last error.
    explicit CKFile(const char* path) { (void)CKFile::SetPath(path); }
    ~CKFile() override;

    // False for a text that is empty or ends with a separator, "." or "..".
    static bool EndsWithName(std::string_view path);
    // Refuses a text that does not end with a name, and then keeps the previous path.
    Status SetPath(const char* text) override;

    // For writing, a missing file is created.
    Status Open(uint8_t mode);
    // The new file stays open.
    Status Create() { return SetLastError(CreateAs(EntryKind::File)); }
    Status Close();

    // Each answers `NotFound` unless the file is open.
    Status Read(uint8_t* buffer, uint32_t length);
    Status Write(const uint8_t* data, uint32_t length);
    Status WriteBuffers(std::span<const WriteRequest> pieces);
    Status Truncate(uint32_t size);
    // From the end, the offset counts backwards.
    Status Seek(int32_t offset, SeekOrigin origin);

    // These two leave the last error alone.
    uint32_t GetPosition() const;
    bool IsEndOfFile() const;

private:
    Status OpenOrCreate(uint8_t mode);
    uint32_t SettledSize() const;
    template <class Operation>
    Status OnOpenFile(Operation operation);
};

} // namespace KOS
