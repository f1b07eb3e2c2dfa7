#include "support/CegProgress.h"

#include <algorithm>

void CegProgress::Report(uint8_t percent)
{
    percent = std::min<uint8_t>(percent, 100);
    if (callback_ == nullptr || percent == lastPercent_)
        return;
    lastPercent_ = percent;
    callback_(percent);
}

void CegProgress::ReportRatio(uint32_t done, uint32_t total)
{
    Report(static_cast<uint8_t>(Scale(done, total, 100)));
}

uint32_t CegProgress::Scale(uint32_t done, uint32_t total, uint32_t scale)
{
    if (done == 0 || scale == 0)
        return 0;
    if (done >= total)
        return scale & 0xFF;
    return total > scale ? done / (total / scale) : done * scale / total;
}
