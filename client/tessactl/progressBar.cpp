/*
 * Redraws a fixed-width bar in place on standard error, at most once every 100 ms. It shows the
 * percentage done, MiB done, the average rate since construction and the estimated time left.
 * Finish forces a final draw and a newline.
 */
#include "client/tessactl/progressBar.h"

#include <cstdio>
#include <string>

namespace {

constexpr int kBarWidth = 30;
constexpr double kMiB = 1048576.0;
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

std::string FormatDuration(double seconds) {
    // Rounds to the nearest second and prints minutes:seconds; 125.6 becomes 126, shown as 2:06.
    auto whole = static_cast<long>(seconds + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    return text;
}

}  // namespace

ProgressBar::ProgressBar(int64_t total) : total(total) {}

void ProgressBar::Advance(uint64_t bytes) {
    done += bytes;
    Draw(false);
}

void ProgressBar::Finish() {
    Draw(true);
    std::fputc('\n', stderr);
}

void ProgressBar::Draw(bool force) {
    auto now = Clock::now();
    // lastDraw starts at the clock's epoch, so the first Advance always draws.
    if (!force && now - lastDraw < kRedrawInterval)
        return;
    lastDraw = now;
    // A zero total counts as complete. Past the total, filled exceeds 30 and resize cuts the bar
    // back to 30 marks.
    double fraction = total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 1.0;
    double elapsed = std::chrono::duration<double>(now - start).count();
    double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
    double left = rate > 0 ? (static_cast<double>(total) - static_cast<double>(done)) / rate : 0;
    int filled = static_cast<int>(fraction * kBarWidth);
    std::string bar(static_cast<size_t>(filled), '=');
    bar.resize(kBarWidth, ' ');
    std::fprintf(stderr, "\r[%s] %3d%% %8.1f / %.1f MiB %7.1f MiB/s left %s ", bar.c_str(),
                 static_cast<int>(fraction * 100), static_cast<double>(done) / kMiB,
                 static_cast<double>(total) / kMiB, rate / kMiB, FormatDuration(left).c_str());
    std::fflush(stderr);
}
