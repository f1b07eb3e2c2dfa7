#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

namespace KOS {

// Two sector numbers. A new pair is empty.
struct AddressPair {
    static constexpr uint16_t kNone = 0xFFFF;

    uint16_t first = kNone;
    uint16_t second = kNone;

    bool operator==(const AddressPair&) const = default;
};

class CKAddressPairChunk {
public:
    static constexpr uint32_t kPairs = 32;

    virtual ~CKAddressPairChunk() = default;

    AddressPair& Item(uint32_t index) { return pairs_[index % kPairs]; }

private:
    std::array<AddressPair, kPairs> pairs_;
};

// A sparse table of 1024 pairs, allocated a chunk at a time. Indexes wrap around at 1024.
class CKAddressPairList {
public:
    static constexpr uint32_t kChunks = 32;
    static constexpr uint32_t kCapacity = kChunks * CKAddressPairChunk::kPairs;

    CKAddressPairList() = default;
    CKAddressPairList(CKAddressPairList&&) = default;
    CKAddressPairList& operator=(CKAddressPairList&&) = default;
    virtual ~CKAddressPairList() = default;

    CKAddressPairChunk& ChunkFor(uint32_t index)
    {
        std::unique_ptr<CKAddressPairChunk>& chunk = chunks_[index / CKAddressPairChunk::kPairs % kChunks];
        if (!chunk)
            chunk = std::make_unique<CKAddressPairChunk>();
        return *chunk;
    }

    // Even reading a pair allocates its chunk.
    AddressPair& Item(uint32_t index) { return ChunkFor(index).Item(index); }

    // No chunk is allocated. A chunk counts even when all its pairs are empty.
    bool IsEmpty() const
    {
        return std::ranges::all_of(chunks_, [](const auto& chunk) { return chunk == nullptr; });
    }

    void FreeAll() { chunks_ = {}; }

private:
    std::array<std::unique_ptr<CKAddressPairChunk>, kChunks> chunks_;
};

} // namespace KOS
