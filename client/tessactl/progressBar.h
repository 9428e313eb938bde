// A one-line progress display on standard error: bytes, rate and time left.
#pragma once

#include <chrono>
#include <cstdint>

class ProgressBar {
  public:
    explicit ProgressBar(int64_t total);
    void Advance(uint64_t bytes);
    void Finish();

  private:
    void Draw(bool force);

    using Clock = std::chrono::steady_clock;
    int64_t total;
    uint64_t done = 0;
    Clock::time_point start = Clock::now();
    Clock::time_point lastDraw{};
};
