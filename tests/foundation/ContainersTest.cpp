/*
 * Pins down how the pair list and the address cache answer for missing, colliding and freed
 * entries.
 */
#include "Src/Functions/CKAddressPairList.h"
#include "Src/Functions/CKDOSAddressCache.h"

#include <gtest/gtest.h>

namespace KOS {
namespace {

TEST(AddressPairList, KeepsEveryPairApartUntilFreed)
{
    CKAddressPairList list;
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(list.Item(1023), (AddressPair{0xFFFF, 0xFFFF}));
    EXPECT_FALSE(list.IsEmpty());

    // Indexes wrap at 1024, so Item(1024 + 5) has to reach the pair written through Item(5).
    for (uint16_t i = 0; i < 1024; ++i)
        list.Item(i) = {i, 7};
    for (uint16_t i = 0; i < 1024; ++i)
        EXPECT_EQ(list.Item(1024U + i), (AddressPair{i, 7}));

    list.FreeAll();
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(list.Item(5), AddressPair{});
}

TEST(AddressCache, NeverAnswersWithTheValueOfAnotherKey)
{
    CKDOSAddressCache cache;
    uint16_t value = 0;
    EXPECT_FALSE(cache.Get(0xFFFF, value));

    // 63, 127 and 0xFFFF share their low six bits. 127 displaces 63, while the put of 0xFFFF must
    // leave 127 in place.
    cache.Put(63, 100);
    cache.Put(127, 7);
    cache.Put(0xFFFF, 1);
    EXPECT_FALSE(cache.Get(63, value));
    EXPECT_TRUE(cache.Get(127, value));
    EXPECT_EQ(value, 7);

    cache.Clear();
    EXPECT_FALSE(cache.Get(127, value));
}

} // namespace
} // namespace KOS
