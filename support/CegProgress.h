#pragma once

#include <cstdint>

// Turns the progress of a long operation into percentages for one callback, which hears only of changes.
class CegProgress {
public:
    using Callback = void (*)(int percent);

    virtual ~CegProgress() = default;

    // Null switches reporting off.
    void SetCallback(Callback callback) { callback_ = callback; }

    // Values above 100 count as 100.
    void Report(uint8_t percent);
    void ReportRatio(uint32_t done, uint32_t total);

    // `done` of `total` on a scale. The total is divided first, against overflow, so the result can pass the scale.
    static uint32_t Scale(uint32_t done, uint32_t total, uint32_t scale);

protected:
    uint8_t lastPercent_ = 255; // No percentage, so that the first report passes.

private:
    Callback callback_ = nullptr;
};
